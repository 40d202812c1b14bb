// Fuzz target: any bytes as the settings file, read, written and read back through the registry layer.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "hivecheck.h"

namespace {

std::string folder;

void RemoveFolder() {
  EmptyFolder(folder);
  rmdir(folder.c_str());
}

// A scratch folder of this process, in memory when the system has such a folder (each write is flushed),
// removed when the fuzzer exits.
const std::string& Folder() {
  if (folder.empty()) {
    char memory[] = "/dev/shm/qs-fuzz-settings-XXXXXX";
    char temporary[] = "/tmp/qs-fuzz-settings-XXXXXX";
    const char* made = mkdtemp(memory);
    if (made == nullptr) made = mkdtemp(temporary);
    if (made == nullptr) abort();
    folder = made;
    atexit(RemoveFolder);
  }
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string why = CheckHiveFile(Folder(), Bytes(data, data + size));
  if (!why.empty()) {
    fprintf(stderr, "settings_fuzzer: %s\n", why.c_str());
    abort();
  }
  return 0;
}
