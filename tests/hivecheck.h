// The checks the settings fuzz target makes on one input, shared with the test that replays its seeds.
#pragma once
#include <string>

#include "testutil.h"

// Takes bytes as the hive file of a folder (emptied first) and goes through the registry layer: reads
// every key and value twice, writes one value, and checks that a file it could not use was kept whole
// and replaced, that what it read survives the write exactly, and that the text form written reads
// back and writes again byte for byte. Meant for inputs far below the hive's limits. "" when every
// check holds, else what failed.
std::string CheckHiveFile(const std::string& folder, const Bytes& file);
