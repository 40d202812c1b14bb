// The program's entry point; it takes nothing from the command line.
#include "ui/maindlg.h"
#include "ui/resources.h"

int main() { return QuillstaveMain(&QuillstaveResources); }
