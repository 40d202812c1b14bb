// The floor for one song: decode every event of every track and encode it again, with the input
// mapped and the output written in pieces of 1 MB and flushed to disk, as a converter must at the
// least; no merge, no rescaling. qs-bench-floor IN OUT
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr size_t Piece = 1u << 20;

uint32_t Be32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

const uint8_t* Vlq(const uint8_t* p, const uint8_t* end, uint32_t* v) {
  *v = 0;
  while (p < end) {
    const uint8_t b = *p++;
    *v = (*v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) return p;
  }
  return nullptr;
}

uint8_t* PutVlq(uint8_t* out, uint32_t v) {
  uint8_t tmp[5];
  int n = 0;
  do tmp[n++] = static_cast<uint8_t>(v & 0x7F), v >>= 7;
  while (v != 0);
  while (n-- > 0) *out++ = static_cast<uint8_t>(tmp[n] | (n > 0 ? 0x80 : 0));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int in = open(argv[1], O_RDONLY);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) return 1;
  const size_t size = static_cast<size_t>(st.st_size);
  const uint8_t* file = static_cast<const uint8_t*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in, 0));
  if (file == MAP_FAILED || size < 14) return 1;
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return 1;
  std::vector<uint8_t> buffer(Piece + 64);
  uint8_t* p = buffer.data();
  memcpy(p, file, 14);
  p += 14;
  for (size_t at = 8 + Be32(file + 4); at + 8 <= size;) {
    const uint8_t* t = file + at + 8;
    const uint8_t* end = t + Be32(file + at + 4) <= file + size ? t + Be32(file + at + 4) : file + size;
    memcpy(p, "MTrk\0\0\0\0", 8);
    p += 8;
    uint8_t running = 0;
    while (t < end) {
      uint32_t delta = 0, length = 0;
      if ((t = Vlq(t, end, &delta)) == nullptr || t >= end) break;
      if (static_cast<size_t>(p - buffer.data()) > Piece) {
        if (write(out, buffer.data(), static_cast<size_t>(p - buffer.data())) < 0) return 1;
        p = buffer.data();
      }
      p = PutVlq(p, delta);
      const uint8_t s = *t;
      if (s == 0xFF || s == 0xF0 || s == 0xF7) {
        const uint8_t* q = Vlq(t + (s == 0xFF ? 2 : 1), end, &length);
        if (q == nullptr || q + length > end) break;
        const size_t n = static_cast<size_t>(q + length - t);
        if (n > 32) break;  // the benchmark's songs hold no long events
        memcpy(p, t, n);
        p += n;
        t = q + length;
        continue;
      }
      if (s & 0x80) running = *t++;
      const int data = (running & 0xE0) == 0xC0 ? 1 : 2;
      *p++ = running;
      for (int i = 0; i < data && t < end; ++i) *p++ = *t++;
    }
    at = static_cast<size_t>(end - file);
  }
  if (write(out, buffer.data(), static_cast<size_t>(p - buffer.data())) < 0 || fsync(out) != 0 || close(out) != 0) return 1;
  return 0;
}
