// Helpers shared by the tests: temporary folders, files as bytes, shell commands, child processes,
// SMF byte builders.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

typedef std::vector<uint8_t> Bytes;

// A fresh folder below base, or below the system's temporary folder when base is empty, removed with
// everything in it at destruction.
struct TempDir {
  std::string path;  // the folder's path, without a trailing "/"
  explicit TempDir(const std::string& base = "");
  ~TempDir();
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A tmpfs of a few KiB mounted on a fresh folder, for full-disk tests; unmounted at destruction.
struct SmallDisk {
  TempDir dir;  // the mount point
  bool mounted;  // false where mounting is not allowed (the test then skips)
  explicit SmallDisk(int kib);
  ~SmallDisk();
  std::string operator/(const std::string& name) const { return dir / name; }
};
// Fills a disk with a file until no byte is left; its path.
std::string FillDisk(const SmallDisk& disk);

// Writes bytes to a file, replacing it.
void WriteBytes(const std::string& path, const Bytes& bytes);
// Reads a whole file; empty when it cannot be read. *exists tells whether it could.
Bytes ReadBytes(const std::string& path, bool* exists = nullptr);
// Whether a path exists (links not followed).
bool PathExists(const std::string& path);
// Reads a whole file as text; empty when it cannot be read.
std::string ReadText(const std::string& path);
// Names of the entries of a folder, "." and ".." left out, sorted.
std::vector<std::string> ListFolder(const std::string& path);

// What a shell command printed and returned.
struct Result {
  int status;  // exit status, -1 when it did not exit
  std::string out;  // standard output
  std::string err;  // standard error
};
// A text as one word of a shell command line.
std::string Quote(const std::string& s);
// Runs a shell command line, a pipeline too, with its output kept apart. Its standard input is
// /dev/null, and redirections in the command line take the place of these.
Result Shell(const std::string& command);

// Long enough for any child's run, short of a hang.
constexpr unsigned LoopAlarmSeconds = 10;
// The status a child exits with when it cannot enter its folder.
constexpr int NoCurrentFolder = 100;

// Runs body in a child process and waits for it: the raw wait status, body's result the exit status.
// An alarm of alarmSeconds ends a child that loops, cpuSeconds limits its CPU time (0: neither), and
// *peakKiB (if given) gets its peak memory.
int ChildStatus(const std::function<int()>& body, unsigned alarmSeconds, unsigned cpuSeconds = 0, long* peakKiB = nullptr);
// 0 when every check holds, else the place of the first that fails, counted from 1: a child's exit status.
int FirstFailed(std::initializer_list<bool> checks);
// The status a test's child exits with when it may not mount.
constexpr int CannotMount = 100;
// Puts this process (a child of the test: it must run one thread) in a mount namespace of its own,
// as root or as root of a user namespace of its own; false where neither may be had.
bool OwnMounts();

// Whether this build runs under AddressSanitizer, which cannot work in a small address space.
bool UnderAddressSanitizer();

// A variable-length quantity.
Bytes Vlq(uint32_t value);
// A track chunk holding the events given.
Bytes TrackChunk(const Bytes& events);
// A header chunk.
Bytes Header(uint16_t format, uint16_t tracks, uint16_t division);
// Concatenation.
Bytes Cat(std::initializer_list<Bytes> parts);
// A whole file: header and one chunk per track event list.
Bytes Smf(uint16_t format, uint16_t division, std::initializer_list<Bytes> tracks);
// A RIFF RMID file of the chunks given (identifier, payload), each padded to an even size.
Bytes Riff(const std::vector<std::pair<std::string, Bytes>>& chunks);
// A MacBinary file of data as its data fork, padded to 128 bytes, then a small resource fork; with
// the checksum of a later header, or an old header without one.
Bytes MacBinary(const Bytes& data, bool old = false, const std::string& name = "Song.mid");
// The folder of the committed byte fixtures.
std::string DataPath(const std::string& name);
