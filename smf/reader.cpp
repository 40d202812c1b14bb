// The reading side of the MIDI file library: loading a whole file and decoding its events.
// Every byte is read through the bounded helpers below; nothing is read outside the image.
#include <cstdlib>
#include <cstring>

#include "smf/midifile.h"

namespace {

// A big-endian value of `width` bytes at offset, when it lies wholly inside the image.
bool ReadBigEndian(const uint8_t* image, uint64_t size, uint64_t offset, int width, uint32_t* value) {
  if (offset + static_cast<uint64_t>(width) > size) return false;
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | image[offset + static_cast<uint64_t>(i)];
  *value = v;
  return true;
}

uint16_t ReadBigEndian16(const uint8_t* image, uint64_t size, uint64_t offset) {
  uint32_t v = 0;
  ReadBigEndian(image, size, offset, 2, &v);
  return static_cast<uint16_t>(v);
}

bool HasTag(const uint8_t* image, uint64_t size, uint64_t offset, const char* tag) {
  return offset + 4 <= size && memcmp(image + offset, tag, 4) == 0;
}

// The byte at p, when p lies before end.
bool TakeByte(const uint8_t* p, const uint8_t* end, uint8_t* byte) {
  if (p >= end) return false;
  *byte = *p;
  return true;
}

// Ends a track whose next event is not whole: every later read returns 0.
int EndTrack(MidiTrack* track) {
  track->position = track->end;
  return 0;
}

MidiFile* Refuse(MidiFile* file, MidiOpenError reason, MidiOpenError* error) {
  if (error != nullptr) *error = reason;
  if (file != nullptr) free(file->image);
  free(file);
  return nullptr;
}

// Reads a system exclusive or meta event starting at p: `lead` bytes, a length quantity, the payload.
int ReadLengthEvent(MidiTrack* track, MidiEvent* event, const uint8_t* p, uint32_t lead, uint32_t time, uint32_t delta) {
  uint32_t payload = 0;
  const uint8_t* afterLength = ReadVarLen(p + lead, track->end, &payload);
  if (afterLength == nullptr) return EndTrack(track);
  uint64_t total = static_cast<uint64_t>(afterLength - p) + payload;
  if (total > static_cast<uint64_t>(track->end - p)) return EndTrack(track);
  if (!ReserveEventData(event, p, static_cast<uint32_t>(total), 1)) {
    track->position = const_cast<uint8_t*>(afterLength);
    track->time = time;
    return 0;
  }
  event->length = static_cast<uint32_t>(total);
  event->delta = delta;
  event->time = time;
  track->position = const_cast<uint8_t*>(p) + total;
  track->time = time;
  return 1;
}

}  // namespace

const uint8_t* ReadVarLen(const uint8_t* p, const uint8_t* end, uint32_t* value) {
  uint32_t v = 0;
  uint8_t byte = 0;
  do {
    if (!TakeByte(p, end, &byte)) return nullptr;
    ++p;
    // Bits shifted past bit 31 are lost, as a quantity of more than four bytes has no meaning.
    v = (v << 7) | (byte & 0x7Fu);
  } while ((byte & 0x80u) != 0);
  *value = v;
  return p;
}

uint8_t* LoadWholeFile(const char* path, uint32_t* size) {
  HANDLE file = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  DWORD high = 0;
  DWORD bytes = GetFileSize(file, &high);
  if (size != nullptr) *size = bytes;
  // A file of 4 GiB or more cannot be held in a 32-bit image; its low bits would name a prefix.
  uint8_t* buffer = high == 0 && bytes != INVALID_FILE_SIZE ? static_cast<uint8_t*>(malloc(bytes > 0 ? bytes : 1)) : nullptr;
  DWORD done = 0;
  AdviseLargeBuffer(buffer, bytes);
  if (buffer != nullptr) ReadFile(file, buffer, bytes, &done, nullptr);
  CloseHandle(file);
  if (buffer == nullptr || done != bytes) {
    free(buffer);
    return nullptr;
  }
  return buffer;
}

MidiFile* OpenMidiFile(const char* path, MidiOpenError* error) {
  if (error != nullptr) *error = MidiOpenError::None;
  MidiFile* file = static_cast<MidiFile*>(calloc(1, sizeof(MidiFile)));
  if (file == nullptr) return Refuse(nullptr, MidiOpenError::NoMemory, error);
  file->image = LoadWholeFile(path, &file->imageSize);
  if (file->image == nullptr) {
    MidiOpenError why = GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? MidiOpenError::NoMemory : MidiOpenError::CannotOpen;
    return Refuse(file, why, error);
  }
  const uint8_t* image = file->image;
  const uint64_t size = file->imageSize;
  if (!HasTag(image, size, 0, "MThd")) return Refuse(file, MidiOpenError::NotMidi, error);
  if (!ReadBigEndian(image, size, 4, 4, &file->headerLength) || size < 14 ||
      8 + static_cast<uint64_t>(file->headerLength) > size) {
    return Refuse(file, MidiOpenError::Incomplete, error);
  }
  file->format = ReadBigEndian16(image, size, 8);
  file->trackCount = ReadBigEndian16(image, size, 10);
  file->division = ReadBigEndian16(image, size, 12);
  if (file->trackCount > MaxTracks) return Refuse(file, MidiOpenError::TooManyTracks, error);

  // Track chunks are located once; chunks of other kinds are stepped over, as the standard asks.
  // A chunk that runs past the end is cut there; tracks the file lacks stay empty.
  uint64_t cursor = 8 + static_cast<uint64_t>(file->headerLength);
  int track = 0;
  while (track < file->trackCount) {
    uint32_t length = 0;
    if (!ReadBigEndian(image, size, cursor + 4, 4, &length)) break;
    uint64_t dataEnd = cursor + 8 + length;
    if (HasTag(image, size, cursor, "MTrk")) {
      MidiTrack* t = &file->tracks[track++];
      t->start = file->image + cursor;
      t->position = file->image + cursor + 8;
      t->chunkLength = length;
      t->end = file->image + (dataEnd < size ? dataEnd : size);
    }
    cursor = dataEnd;
  }
  file->mode = 0;
  return file;
}

int IsValidTrack(const MidiFile* file, int track) {
  if (file == nullptr || track < 0) return 0;
  if (file->mode != 0) return track < MaxTracks ? 1 : 0;
  return file->image != nullptr && track < file->trackCount ? 1 : 0;
}

int ReadNextEvent(MidiFile* file, int track, MidiEvent* event) {
  if (!IsValidTrack(file, track) || file->mode != 0) return 0;
  MidiTrack* t = &file->tracks[track];
  if (t->position == nullptr || t->position >= t->end) return 0;
  uint32_t delta = 0;
  const uint8_t* p = t->position;
  if (*p < 0x80) delta = *p++;  // most deltas take one byte
  else p = ReadVarLen(p, t->end, &delta);
  uint8_t s = 0;
  if (p == nullptr || !TakeByte(p, t->end, &s)) return EndTrack(t);
  // A time past 32 bits wraps here on purpose; the converter sees it go backwards and refuses the file.
  const uint32_t time = static_cast<uint32_t>(uint64_t{t->time} + delta);

  if (s == 0xFF) {
    uint8_t type = 0;
    if (!TakeByte(p + 1, t->end, &type)) return EndTrack(t);
    if (!ReadLengthEvent(t, event, p, 2, time, delta)) return 0;
    event->kind = Meta;
    event->metaType = type;
    return 1;
  }
  if (s == 0xF0 || s == 0xF7) {
    if (!ReadLengthEvent(t, event, p, 1, time, delta)) return 0;
    event->kind = SysEx;
    return 1;
  }

  // System common and real-time bytes carry the data bytes the MIDI standard gives them and leave
  // running status alone; read as two-byte messages they would swallow the next event.
  if (s > 0xF0) {
    const uint32_t count = s == 0xF2 ? 2 : s == 0xF1 || s == 0xF3 ? 1 : 0;
    uint8_t bytes[3] = {s, 0, 0};
    for (uint32_t i = 0; i < count; ++i)
      if (!TakeByte(p + 1 + i, t->end, &bytes[1 + i])) return EndTrack(t);
    t->position = const_cast<uint8_t*>(p) + 1 + count;
    t->time = time;
    if (!ReserveEventData(event, bytes, 1 + count, 1)) return 0;
    event->kind = Channel;
    event->status = 0xF0;
    event->channel = static_cast<uint8_t>(s & 0x0F);
    if (count > 0) event->data1 = bytes[1];
    if (count > 1) event->data2 = bytes[2];
    event->delta = delta;
    event->time = time;
    event->length = 1 + count;
    return 1;
  }

  // A channel message; without a status byte the track's running status stands in. A data byte
  // with no status in force cannot be decoded, so the track ends there.
  const uint8_t* q = p;
  uint8_t r = t->runningStatus;
  if ((s & 0x80) != 0) {
    r = s;
    ++q;
  }
  if (r == 0) return EndTrack(t);
  const uint8_t status = static_cast<uint8_t>(r & 0xF0);
  const uint32_t length = status == 0xC0 || status == 0xD0 ? 2 : 3;
  uint8_t d1 = 0;
  uint8_t d2 = 0;
  if (!TakeByte(q, t->end, &d1) || (length == 3 && !TakeByte(q + 1, t->end, &d2))) return EndTrack(t);
  t->runningStatus = r;
  t->position = const_cast<uint8_t*>(q) + (length - 1);
  t->time = time;
  if (event->capacity < 3) {
    const uint8_t bytes[3] = {r, d1, d2};
    if (!ReserveEventData(event, bytes, 3, 1)) return 0;
  }
  event->data[0] = r;
  event->data[1] = d1;
  event->data[2] = d2;  // past length for two-byte messages: the buffer holds three bytes at least
  event->kind = Channel;
  event->status = status;
  event->channel = static_cast<uint8_t>(r & 0x0F);
  event->data1 = d1;
  if (length == 3) event->data2 = d2;
  event->delta = delta;
  event->time = time;
  event->length = length;
  return 1;
}

int ReserveEventData(MidiEvent* event, const uint8_t* source, uint32_t length, int copy) {
  if (length > event->capacity) {
    uint8_t* grown = static_cast<uint8_t*>(realloc(event->data, length));
    if (grown == nullptr) return 0;
    event->data = grown;
    event->capacity = length;
  }
  if (event->data == nullptr) return 0;
  if (copy && source != nullptr) memcpy(event->data, source, length);
  return 1;
}

int InitEvent(MidiEvent* event) {
  memset(event, 0, sizeof *event);
  return 1;
}

int FreeEvent(MidiEvent* event) {
  free(event->data);
  event->data = nullptr;
  event->capacity = 0;
  return 1;
}
