// Writes the benchmark's songs: qs-bench-songs KIND OUT [COUNT], KIND one of
//   big16   a format-1 song of 16 tracks x 100,000 events at 480 ticks (about 6 MB), 16 voices dealt over them
//   big256  the same events spread over 256 tracks
//   huge    16 tracks x 1,000,000 events (about 60 MB)
//   small   OUT is a folder: COUNT songs (5,000 unless given) of about 12 KB
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr int DefaultSmallSongs = 5000;

void Put32(Bytes* b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutVlq(Bytes* b, uint32_t v) {
  uint8_t tmp[5];
  int n = 0;
  do {
    tmp[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n-- > 0) b->push_back(static_cast<uint8_t>(tmp[n] | (n > 0 ? 0x80 : 0)));
}

// A song: the events of `voices` voices of notes, dealt round-robin over `tracks` tracks, each
// track in time order as a sequencer writes it.
Bytes Song(int tracks, int voices, int eventsPerVoice, uint32_t start) {
  std::mt19937 rng(start);
  // (time, voice and order, bytes) of every event of each track.
  std::vector<std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::array<uint8_t, 3>>>> events(static_cast<size_t>(tracks));
  uint32_t order = 0;
  for (int v = 0; v < voices; ++v) {
    uint32_t now = 0;
    for (int i = 0; i < eventsPerVoice; i += 2) {
      now += static_cast<uint32_t>(rng() % 240);
      uint8_t pitch = static_cast<uint8_t>(36 + rng() % 48);
      for (int half = 0; half < 2; ++half) {
        size_t t = static_cast<size_t>((v * eventsPerVoice + i + half) % tracks);
        uint32_t at = now + (half == 1 ? static_cast<uint32_t>(60 + rng() % 120) : 0);
        events[t].push_back({{at, order++}, {static_cast<uint8_t>(0x90 | (v & 15)), pitch, static_cast<uint8_t>(half ? 0 : 64 + rng() % 60)}});
      }
    }
  }
  Bytes file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
  file.push_back(static_cast<uint8_t>(tracks >> 8));
  file.push_back(static_cast<uint8_t>(tracks));
  file.insert(file.end(), {0x01, 0xE0});  // 480 ticks
  for (auto& track : events) {
    std::sort(track.begin(), track.end());
    Bytes t;
    uint32_t last = 0;
    for (const auto& [key, bytes] : track) {
      PutVlq(&t, key.first - last);
      last = key.first;
      t.insert(t.end(), bytes.begin(), bytes.end());
    }
    t.insert(t.end(), {0x00, 0xFF, 0x2F, 0x00});
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    Put32(&file, static_cast<uint32_t>(t.size()));
    file.insert(file.end(), t.begin(), t.end());
  }
  return file;
}

bool Write(const std::string& path, const Bytes& b) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: qs-bench-songs big16|big256|huge|small OUT [COUNT]\n");
    return 2;
  }
  std::string kind = argv[1], out = argv[2];
  if (kind == "big16") return Write(out, Song(16, 16, 100000, 1)) ? 0 : 1;
  if (kind == "big256") return Write(out, Song(256, 16, 100000, 1)) ? 0 : 1;
  if (kind == "huge") return Write(out, Song(16, 16, 1000000, 2)) ? 0 : 1;
  if (kind == "small") {
    mkdir(out.c_str(), 0755);
    const int count = argc == 4 ? atoi(argv[3]) : DefaultSmallSongs;
    for (int i = 0; i < count; ++i)
      if (!Write(out + "/song" + std::to_string(i) + ".mid", Song(4, 4, 640, static_cast<uint32_t>(100 + i)))) return 1;
    return 0;
  }
  fprintf(stderr, "qs-bench-songs: unknown kind %s\n", kind.c_str());
  return 2;
}
