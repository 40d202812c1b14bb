// Fuzz target: any bytes as the settings file, read, written and read back through the registry layer.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "hivecheck.h"

namespace {

// A scratch folder of this process, in memory when the system has such a folder (each write is flushed),
// removed when the fuzzer exits.
const std::string& Folder() {
  static const TempDir folder(access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "");
  return folder.path;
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
