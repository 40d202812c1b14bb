// The main dialog's Tab order, which the headless dialog and the Qt window must both follow.
#pragma once
#include <vector>

#include "ui/resources.h"

// From the source field, as the dialog first opens (resolution kept as the source's, one-folder mode
// off): the controls in the layout's order, the disabled ones passed over, and back to the source.
inline const std::vector<int> FirstTabOrder = {IDC_BROWSE_SOURCE, IDC_DESTINATION, IDC_BROWSE_DESTINATION, IDC_ADD, IDC_MODIFY,
                                               IDC_DELETE, IDC_CLEAR, IDC_KEEP_RESOLUTION, IDC_ONE_FOLDER, IDC_CONVERT,
                                               IDC_CONVERSION_LIST, IDC_STATUS_LIST, IDCANCEL, IDC_SOURCE};
