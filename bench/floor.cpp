// The floor for one song: only the steps no conversion can leave out, and nothing else. The source
// is mapped and populated; an anonymous temporary in the output's folder gets BYTES bytes (the size
// of the converted file) in pieces of 1 MB, each piece's writeback started as it is written; then
// the temporary is flushed, linked under OUT, and the folder flushed. No event is decoded.
//   qs-bench-floor IN OUT BYTES [--steps]   (--steps prints each step's milliseconds)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t Piece = 1u << 20;

// Milliseconds of each step, printed with --steps.
struct Steps {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();  // end of the step before
  bool print = false;  // --steps was given
  void Done(const char* name) {
    const auto now = std::chrono::steady_clock::now();
    if (print) fprintf(stderr, "%-10s %8.3f ms\n", name, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  }
};

int Fail(const char* what) {
  perror(what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "usage: qs-bench-floor IN OUT BYTES [--steps]\n");
    return 2;
  }
  Steps steps;
  steps.print = argc == 5 && strcmp(argv[4], "--steps") == 0;
  const size_t bytes = strtoull(argv[3], nullptr, 10);
  const std::string out = argv[2];
  const size_t slash = out.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
  const std::string name = slash == std::string::npos ? out : out.substr(slash + 1);

  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0 || st.st_size == 0) return Fail(argv[1]);
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in, 0);
  if (map == MAP_FAILED) return Fail("mmap");
  const char* source = static_cast<const char*>(map);
  steps.Done("map");

  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail(folder.c_str());
  const int temp = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (temp < 0) return Fail("O_TMPFILE");
  steps.Done("temporary");

  // The pieces are taken from the source, over again when the output is the larger.
  for (size_t at = 0; at < bytes;) {
    const size_t offset = at % size;
    size_t n = bytes - at < Piece ? bytes - at : Piece;
    if (n > size - offset) n = size - offset;
    if (write(temp, source + offset, n) != static_cast<ssize_t>(n)) return Fail("write");
    sync_file_range(temp, static_cast<off_t>(at), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
    at += n;
  }
  steps.Done("write");
  if (fsync(temp) != 0) return Fail("fsync");
  steps.Done("fsync");
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", temp);
  if (linkat(AT_FDCWD, self, dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return Fail("linkat");
  steps.Done("link");
  if (fsync(dir) != 0) return Fail("fsync of the folder");
  steps.Done("folder");
  close(temp);
  close(dir);
  munmap(map, size);
  close(in);
  return 0;
}
