// An independent model of a correct conversion.
#include "oracle.h"

#include <deque>

namespace {

struct Cursor {
  const Bytes* b;
  size_t at;
  size_t end;
  bool Byte(uint8_t* v) {
    if (at >= end) return false;
    *v = (*b)[at++];
    return true;
  }
  bool Quantity(uint32_t* v) {
    uint64_t value = 0;
    uint8_t c = 0;
    do {
      if (!Byte(&c)) return false;
      value = (value << 7) | (c & 0x7F);
    } while (c & 0x80);
    *v = static_cast<uint32_t>(value & 0xFFFFFFFFu);
    return true;
  }
};

uint32_t Be(const Bytes& b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = v * 256 + b[at + static_cast<size_t>(i)];
  return v;
}

struct Parsed {
  OracleEvent e;
  bool channel;
  bool endOfTrack;
};

std::deque<Parsed> ParseTrack(const Bytes& file, size_t begin, size_t end) {
  std::deque<Parsed> events;
  Cursor c{&file, begin, end};
  uint64_t time = 0;
  uint8_t running = 0;
  while (c.at < c.end) {
    uint32_t delta = 0;
    uint8_t s = 0;
    if (!c.Quantity(&delta) || !c.Byte(&s)) break;
    time += delta;
    Parsed p{{time, {s}}, false, false};
    if (s == 0xFF || s == 0xF0 || s == 0xF7) {
      size_t from = c.at - 1;
      uint8_t type = 0;
      if (s == 0xFF && !c.Byte(&type)) break;
      uint32_t length = 0;
      if (!c.Quantity(&length) || c.end - c.at < length) break;
      c.at += length;
      p.e.bytes.assign(file.begin() + static_cast<long>(from), file.begin() + static_cast<long>(c.at));
      p.endOfTrack = s == 0xFF && type == 0x2F;
    } else if (s > 0xF0) {
      int count = s == 0xF2 ? 2 : (s == 0xF1 || s == 0xF3) ? 1 : 0;
      if (c.end - c.at < static_cast<size_t>(count)) break;
      p.e.bytes.assign(file.begin() + static_cast<long>(c.at - 1), file.begin() + static_cast<long>(c.at) + count);
      c.at += static_cast<size_t>(count);
      p.channel = true;
    } else {
      uint8_t status = s;
      if (s < 0x80) {
        status = running;
        --c.at;
      }
      if (status == 0) break;
      int count = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
      p.e.bytes = {status};
      bool whole = true;
      for (int i = 0; i < count; ++i) {
        uint8_t d = 0;
        whole = whole && c.Byte(&d);
        p.e.bytes.push_back(d);
      }
      if (!whole) break;
      running = status;
      p.channel = true;
    }
    events.push_back(p);
  }
  return events;
}

void PutBe(Bytes* out, uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

namespace {

uint32_t Le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

void PutLe32(Bytes* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// An RMID file: the song of its first data chunk converted, every other byte of the file kept, the
// data chunk's size, its pad byte and the RIFF size made to fit.
bool ExpectedWrapped(const Bytes& source, uint32_t target, Bytes* output) {
  if (source.size() < 12) return false;
  const uint64_t riffSize = Le32(source, 4);
  const uint64_t listEnd = 8 + riffSize;
  if (riffSize < 4 || listEnd > source.size()) return false;
  for (uint64_t at = 12; at + 8 <= listEnd;) {
    const uint64_t size = Le32(source, static_cast<size_t>(at) + 4);
    if (at + 8 + size > listEnd) return false;
    uint64_t next = at + 8 + size + (size & 1);
    if (next > listEnd) next = listEnd;
    if (Be(source, static_cast<size_t>(at), 4) != 0x64617461) {  // "data"
      at = next;
      continue;
    }
    Bytes song(source.begin() + static_cast<long>(at + 8), source.begin() + static_cast<long>(at + 8 + size));
    Bytes converted;
    if (!ExpectedOutput(song, target, &converted)) return false;
    output->assign(source.begin(), source.begin() + static_cast<long>(at + 8));
    PutLe32(output, static_cast<size_t>(at) + 4, static_cast<uint32_t>(converted.size()));
    output->insert(output->end(), converted.begin(), converted.end());
    if (converted.size() % 2 == 1) output->push_back(0);
    output->insert(output->end(), source.begin() + static_cast<long>(next), source.end());
    PutLe32(output, 4, static_cast<uint32_t>(output->size() - 8 - (source.size() - listEnd)));
    return true;
  }
  return false;
}

}  // namespace

bool ExpectedOutput(const Bytes& source, uint32_t target, Bytes* output) {
  output->clear();
  if (source.size() >= 12 && Be(source, 0, 4) == 0x52494646 && Be(source, 8, 4) == 0x524D4944) {  // "RIFF", "RMID"
    if (ExpectedWrapped(source, target, output)) return true;
    output->clear();
    return false;
  }
  if (source.size() < 14 || Be(source, 0, 4) != 0x4D546864) return false;
  uint64_t headerLength = Be(source, 4, 4);
  if (8 + headerLength > source.size()) return false;
  uint32_t format = Be(source, 8, 2), count = Be(source, 10, 2), division = Be(source, 12, 2);
  if (format > 1 || division == 0) return false;
  if ((division & 0x8000) && target != 0) return false;
  uint64_t scaleTo = target == 0 ? division : target;

  std::vector<std::deque<Parsed>> tracks;
  size_t at = 8 + headerLength;
  while (tracks.size() < count && at + 8 <= source.size()) {
    uint64_t length = Be(source, at + 4, 4);
    uint64_t end = at + 8 + length;
    if (Be(source, at, 4) == 0x4D54726B) tracks.push_back(ParseTrack(source, at + 8, end < source.size() ? end : source.size()));
    if (end > source.size()) break;
    at = end;
  }

  uint64_t latest = 0;
  for (auto& t : tracks)
    for (auto& p : t) {
      if (p.e.time > 0xFFFFFFFFu) return false;
      if (p.e.time > latest) latest = p.e.time;
    }
  auto scaled = [&](uint64_t t) { return t * scaleTo / division; };

  Bytes body;
  uint64_t written = 0;
  for (;;) {
    // Of the heads at the earliest time: the lowest track's non-channel event, else the lowest track's.
    int pick = -1;
    for (int i = 0; i < static_cast<int>(tracks.size()); ++i) {
      if (tracks[i].empty()) continue;
      const Parsed& h = tracks[i].front();
      if (pick < 0) { pick = i; continue; }
      const Parsed& b = tracks[pick].front();
      if (h.e.time < b.e.time || (h.e.time == b.e.time && !h.channel && b.channel)) pick = i;
    }
    if (pick < 0) break;
    Parsed p = tracks[pick].front();
    tracks[pick].pop_front();
    if (p.endOfTrack) continue;
    uint64_t delta = scaled(p.e.time) - scaled(written);
    if (delta >= (1u << 28)) return false;
    Bytes q = Vlq(static_cast<uint32_t>(delta));
    body.insert(body.end(), q.begin(), q.end());
    body.insert(body.end(), p.e.bytes.begin(), p.e.bytes.end());
    written = p.e.time;
  }
  uint64_t endDelta = scaled(latest) - scaled(written);
  if (endDelta >= (1u << 28)) return false;
  Bytes q = Vlq(static_cast<uint32_t>(endDelta));
  body.insert(body.end(), q.begin(), q.end());
  body.insert(body.end(), {0xFF, 0x2F, 0x00});

  *output = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
  PutBe(output, static_cast<uint32_t>(scaleTo), 2);
  output->insert(output->end(), {'M', 'T', 'r', 'k'});
  PutBe(output, static_cast<uint32_t>(body.size()), 4);
  output->insert(output->end(), body.begin(), body.end());
  return true;
}

bool ParseFormat0(const Bytes& file, uint16_t* division, std::vector<OracleEvent>* events, std::string* why) {
  events->clear();
  auto fail = [&](const char* reason) {
    *why = reason;
    return false;
  };
  if (file.size() < 22 || Be(file, 0, 4) != 0x4D546864 || Be(file, 4, 4) != 6) return fail("no header chunk");
  if (Be(file, 8, 2) != 0 || Be(file, 10, 2) != 1) return fail("not format 0 with one track");
  *division = static_cast<uint16_t>(Be(file, 12, 2));
  if (Be(file, 14, 4) != 0x4D54726B) return fail("no track chunk");
  if (22 + static_cast<uint64_t>(Be(file, 18, 4)) != file.size()) return fail("track length does not match the file");
  Cursor c{&file, 22, file.size()};
  uint64_t time = 0;
  while (c.at < c.end) {
    uint32_t delta = 0;
    uint8_t s = 0;
    if (!c.Quantity(&delta) || delta >= (1u << 28) || !c.Byte(&s)) return fail("bad delta");
    time += delta;
    size_t from = c.at - 1;
    if (s == 0xFF || s == 0xF0 || s == 0xF7) {
      uint8_t type = 0;
      if (s == 0xFF && !c.Byte(&type)) return fail("cut meta event");
      uint32_t length = 0;
      if (!c.Quantity(&length) || c.end - c.at < length) return fail("cut event");
      c.at += length;
      bool eot = s == 0xFF && type == 0x2F;
      if (eot != (c.at == c.end)) return fail("End of Track missing or not last");
    } else {
      int n = s == 0xF2 ? 2 : (s == 0xF1 || s == 0xF3) ? 1 : s > 0xF0 ? 0 : (s & 0xF0) == 0xC0 || (s & 0xF0) == 0xD0 ? 1 : 2;
      if (s < 0x80) return fail("a data byte where a status byte belongs");
      if (c.end - c.at < static_cast<size_t>(n)) return fail("cut channel message");
      c.at += static_cast<size_t>(n);
    }
    events->push_back({time, Bytes(file.begin() + static_cast<long>(from), file.begin() + static_cast<long>(c.at))});
  }
  if (events->empty()) return fail("no End of Track");
  return true;
}
