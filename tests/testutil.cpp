// Helpers shared by the tests.
#include "testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    for (const std::string& name : ListFolder(path)) RemoveTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

TempDir::TempDir(const std::string& base) {
  const char* temporary = getenv("TMPDIR");
  const std::string below = !base.empty() ? base : temporary != nullptr && *temporary != 0 ? temporary : "/tmp";
  std::string pattern = below + "/qs-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (mkdtemp(buffer.data()) == nullptr) abort();
  path = buffer.data();
}

TempDir::~TempDir() { RemoveTree(path); }

SmallDisk::SmallDisk(int kib) {
  std::string options = "size=" + std::to_string(kib) + "k";
  mounted = mount("tmpfs", dir.path.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  if (mounted) umount2(dir.path.c_str(), MNT_DETACH);
}

std::string FillDisk(const SmallDisk& disk) {
  std::string path = disk / "filler";
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return path;
  std::vector<char> block(1024, 'z');
  while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
  }
  for (size_t n = block.size() / 2; n > 0; n /= 2)
    while (fwrite(block.data(), 1, n, f) == n && fflush(f) == 0) {
    }
  fclose(f);
  return path;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadBytes(const std::string& path, bool* exists) {
  Bytes out;
  struct stat st;
  bool regular = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (exists != nullptr) *exists = regular;
  if (!regular) return out;
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
  const Bytes bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(dir);
  // Byte order as std::string's own comparison gives it, which the fuzzing build cannot call: it wraps
  // an unsigned difference of lengths.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
  return names;
}

Bytes Vlq(uint32_t value) {
  Bytes out;
  int n = 1;
  while (n < 5 && (value >> (7 * n)) != 0) ++n;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(((value >> (7 * i)) & 0x7F) | (i > 0 ? 0x80 : 0)));
  return out;
}

static Bytes BigEndian(uint32_t v, int width) {
  Bytes out;
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

Bytes TrackChunk(const Bytes& events) {
  return Cat({{'M', 'T', 'r', 'k'}, BigEndian(static_cast<uint32_t>(events.size()), 4), events});
}

Bytes Header(uint16_t format, uint16_t tracks, uint16_t division) {
  return Cat({{'M', 'T', 'h', 'd', 0, 0, 0, 6}, BigEndian(format, 2), BigEndian(tracks, 2), BigEndian(division, 2)});
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Smf(uint16_t format, uint16_t division, std::initializer_list<Bytes> tracks) {
  Bytes out = Header(format, static_cast<uint16_t>(tracks.size()), division);
  for (const Bytes& t : tracks) {
    Bytes chunk = TrackChunk(t);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

std::string DataPath(const std::string& name) { return std::string(QS_TEST_DATA) + "/" + name; }

Bytes Riff(const std::vector<std::pair<std::string, Bytes>>& chunks) {
  Bytes body = {'R', 'M', 'I', 'D'};
  for (const auto& [id, payload] : chunks) {
    const uint32_t n = static_cast<uint32_t>(payload.size());
    body.insert(body.end(), id.begin(), id.begin() + 4);
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(n >> (8 * i)));
    body.insert(body.end(), payload.begin(), payload.end());
    if (n % 2 == 1) body.push_back(0);
  }
  const uint32_t size = static_cast<uint32_t>(body.size());
  Bytes file = {'R', 'I', 'F', 'F'};
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(size >> (8 * i)));
  return Cat({file, body});
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Result Shell(const std::string& command) {
  TempDir io;
  const int raw = system(("(" + command + ") >" + Quote(io / "out") + " 2>" + Quote(io / "err") + " </dev/null").c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText(io / "out"), ReadText(io / "err")};
}

int ChildStatus(const std::function<int()>& body, unsigned alarmSeconds, unsigned cpuSeconds, long* peakKiB) {
  const pid_t child = fork();
  if (child < 0) abort();
  if (child == 0) {
    if (cpuSeconds > 0) {
      const struct rlimit cpu = {cpuSeconds, cpuSeconds + 1};
      setrlimit(RLIMIT_CPU, &cpu);
    }
    alarm(alarmSeconds);
    _exit(body());
  }
  int status = 0;
  struct rusage usage;
  memset(&usage, 0, sizeof usage);
  wait4(child, &status, 0, &usage);
  if (peakKiB != nullptr) *peakKiB = usage.ru_maxrss;
  return status;
}

int FirstFailed(std::initializer_list<bool> checks) {
  int place = 1;
  for (bool ok : checks) {
    if (!ok) return place;
    ++place;
  }
  return 0;
}

bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

bool OwnMounts() {
  const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
  auto put = [](const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY);
    const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    return ok;
  };
  if (unshare(CLONE_NEWNS) != 0 && (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !put("/proc/self/setgroups", "deny") ||
                                    !put("/proc/self/uid_map", "0 " + uid + " 1") || !put("/proc/self/gid_map", "0 " + gid + " 1")))
    return false;
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

Bytes MacBinary(const Bytes& data, bool old, const std::string& name) {
  Bytes head(128, 0);
  head[1] = static_cast<uint8_t>(name.size());
  memcpy(head.data() + 2, name.data(), std::min<size_t>(name.size(), 63));
  memcpy(head.data() + 65, "Midi", 4);
  const uint32_t length = static_cast<uint32_t>(data.size()), resource = 6;
  for (int i = 0; i < 4; ++i) head[83 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) head[87 + i] = static_cast<uint8_t>(resource >> (24 - 8 * i));
  if (!old) {
    head[122] = 129;
    head[123] = 129;
    uint16_t crc = 0;
    for (int i = 0; i < 124; ++i) {
      crc ^= static_cast<uint16_t>(head[i] << 8);
      for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
    }
    head[124] = static_cast<uint8_t>(crc >> 8);
    head[125] = static_cast<uint8_t>(crc);
  }
  Bytes fork = data;
  fork.resize((fork.size() + 127) / 128 * 128, 0);
  return Cat({head, fork, {0, 0, 0, 'r', 's', 'c'}});
}
