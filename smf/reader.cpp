// The reading side of the MIDI file library: opening a file (a plain song or one in an RMID
// wrapper) and decoding its events. Every byte is read through the bounded helpers below; nothing
// is read outside the song.
#include <cstdlib>
#include <cstring>

#include "smf/midifile.h"

#include "platform/files.h"
#include "platform/source.h"

namespace {

// A big-endian value of `width` bytes at offset, when it lies wholly inside the bytes.
bool ReadBigEndian(const uint8_t* bytes, uint64_t size, uint64_t offset, int width, uint32_t* value) {
  if (offset + static_cast<uint64_t>(width) > size) return false;
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | bytes[offset + static_cast<uint64_t>(i)];
  *value = v;
  return true;
}

// A little-endian 32-bit value at offset (RIFF sizes), when it lies wholly inside the bytes.
bool ReadLittleEndian32(const uint8_t* bytes, uint64_t size, uint64_t offset, uint32_t* value) {
  if (offset + 4 > size) return false;
  *value = static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
  return true;
}

uint16_t ReadBigEndian16(const uint8_t* bytes, uint64_t size, uint64_t offset) {
  uint32_t v = 0;
  ReadBigEndian(bytes, size, offset, 2, &v);
  return static_cast<uint16_t>(v);
}

bool HasTag(const uint8_t* bytes, uint64_t size, uint64_t offset, const char* tag) {
  return offset + 4 <= size && memcmp(bytes + offset, tag, 4) == 0;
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

MidiOpenError ErrorOfOpen(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return MidiOpenError::Missing;
    case ERROR_SHARING_VIOLATION: return MidiOpenError::Locked;
    case ERROR_NOT_ENOUGH_MEMORY: return MidiOpenError::NoMemory;
    case ERROR_FILE_TOO_LARGE: return MidiOpenError::TooLarge;
    case ERROR_FILE_CHANGED: return MidiOpenError::Changed;
    default: return MidiOpenError::Unreadable;
  }
}

MidiFile* Refuse(MidiFile* file, MidiOpenError reason, MidiOpenError* error) {
  if (error != nullptr) *error = reason;
  FreeMidiFile(file);
  return nullptr;
}

// Finds the song in a RIFF RMID wrapper: the first "data" chunk of a chunk list that is whole.
MidiOpenError LocateWrappedSong(MidiFile* file) {
  const uint8_t* bytes = file->image;
  const uint64_t size = file->imageSize;
  uint32_t riffSize = 0;
  if (!ReadLittleEndian32(bytes, size, 4, &riffSize) || riffSize < 4) return MidiOpenError::Incomplete;
  const uint64_t listEnd = 8 + static_cast<uint64_t>(riffSize);
  if (listEnd > size) return MidiOpenError::Incomplete;
  uint64_t cursor = 12;
  while (cursor + 8 <= listEnd) {
    uint32_t chunkSize = 0;
    ReadLittleEndian32(bytes, size, cursor + 4, &chunkSize);
    const uint64_t payload = cursor + 8;
    if (payload + chunkSize > listEnd) return MidiOpenError::Incomplete;
    uint64_t next = payload + chunkSize + (chunkSize & 1);
    if (next > listEnd) next = listEnd;  // a last chunk without its pad byte
    if (HasTag(bytes, size, cursor, "data")) {
      file->wrapped = true;
      file->riff = {static_cast<uint32_t>(payload), static_cast<uint32_t>(payload + chunkSize), static_cast<uint32_t>(next),
                    static_cast<uint32_t>(listEnd)};
      return MidiOpenError::None;
    }
    cursor = next;
  }
  return cursor == listEnd ? MidiOpenError::NotMidi : MidiOpenError::Incomplete;
}

// Reads the header chunk and locates the track chunks of the song at [start, end) of the image.
MidiOpenError LocateTracks(MidiFile* file, uint64_t start, uint64_t end) {
  const uint8_t* song = file->image + start;
  const uint64_t size = end - start;
  if (!HasTag(song, size, 0, "MThd")) return MidiOpenError::NotMidi;
  if (!ReadBigEndian(song, size, 4, 4, &file->headerLength) || size < 14 || 8 + static_cast<uint64_t>(file->headerLength) > size)
    return MidiOpenError::Incomplete;
  file->format = ReadBigEndian16(song, size, 8);
  file->trackCount = ReadBigEndian16(song, size, 10);
  file->division = ReadBigEndian16(song, size, 12);

  // Track chunks are located once; chunks of other kinds are stepped over, as the standard asks.
  // Only the chunks present get an entry, so a header declaring tracks the file lacks costs nothing.
  const uint64_t first = 8 + static_cast<uint64_t>(file->headerLength);
  int present = 0;
  for (uint64_t cursor = first; present < file->trackCount;) {
    uint32_t length = 0;
    if (!ReadBigEndian(song, size, cursor + 4, 4, &length)) break;
    if (HasTag(song, size, cursor, "MTrk")) ++present;
    cursor += 8 + static_cast<uint64_t>(length);
  }
  file->tracks = static_cast<MidiTrack*>(calloc(present > 0 ? static_cast<size_t>(present) : 1, sizeof(MidiTrack)));
  if (file->tracks == nullptr) return MidiOpenError::NoMemory;
  file->trackSlots = present;
  // A chunk that runs past the end is cut there.
  uint64_t cursor = first;
  for (int track = 0; track < present;) {
    uint32_t length = 0;
    ReadBigEndian(song, size, cursor + 4, 4, &length);
    const uint64_t dataEnd = cursor + 8 + length;
    if (HasTag(song, size, cursor, "MTrk")) {
      MidiTrack* t = &file->tracks[track++];
      t->start = file->image + start + cursor;
      t->position = t->start + 8;
      t->chunkLength = length;
      t->end = file->image + start + (dataEnd < size ? dataEnd : size);
    }
    cursor = dataEnd;
  }
  return MidiOpenError::None;
}

// What OpenMidiFile does with the file's bytes, which may be a mapping that a shrinking file takes away.
struct Parse {
  MidiFile* file;  // the record being filled
  MidiOpenError result;  // what came of it
};

void ParseSong(void* context) {
  Parse* p = static_cast<Parse*>(context);
  MidiFile* file = p->file;
  if (HasTag(file->image, file->imageSize, 0, "RIFF")) {
    p->result = LocateWrappedSong(file);
    if (p->result == MidiOpenError::None) p->result = LocateTracks(file, file->riff.dataStart, file->riff.dataEnd);
  } else {
    p->result = LocateTracks(file, 0, file->imageSize);
  }
}

// Reads a system exclusive or meta event at p: `lead` bytes, a length quantity, the payload.
int ReadLengthEvent(MidiTrack* track, EventView* event, const uint8_t* p, uint32_t lead, uint32_t time, uint32_t delta) {
  uint32_t payload = 0;
  const uint8_t* afterLength = ReadVarLen(p + lead, track->end, &payload);
  if (afterLength == nullptr) return EndTrack(track);
  uint64_t total = static_cast<uint64_t>(afterLength - p) + payload;
  if (total > static_cast<uint64_t>(track->end - p)) return EndTrack(track);
  event->length = static_cast<uint32_t>(total);
  event->bytes = p;
  event->delta = delta;
  event->time = time;
  track->position = const_cast<uint8_t*>(p) + total;
  track->time = time;
  return 1;
}

}  // namespace

int LooksLikeSong(const uint8_t* head, uint32_t size) {
  return HasTag(head, size, 0, "MThd") || (HasTag(head, size, 0, "RIFF") && HasTag(head, size, 8, "RMID")) ? 1 : 0;
}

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
  file->source.fd = -1;
  if (!OpenSourceFile(path, &file->source)) return Refuse(file, ErrorOfOpen(GetLastError()), error);
  // The first bytes are looked at before the rest is read: a file that is no song costs one small read.
  if (!LooksLikeSong(file->source.head, file->source.headSize)) return Refuse(file, MidiOpenError::NotMidi, error);
  if (!MapSourceFile(&file->source)) return Refuse(file, ErrorOfOpen(GetLastError()), error);
  file->image = const_cast<uint8_t*>(file->source.bytes);
  file->imageSize = static_cast<uint32_t>(file->source.size);
  Parse parse = {file, MidiOpenError::None};
  if (!ReadGuarded(&file->source, ParseSong, &parse)) parse.result = MidiOpenError::Changed;
  if (parse.result != MidiOpenError::None) return Refuse(file, parse.result, error);
  file->mode = 0;
  return file;
}

int IsValidTrack(const MidiFile* file, int track) {
  if (file == nullptr || track < 0) return 0;
  if (file->mode != 0) return track < MaxTracks ? 1 : 0;
  return file->image != nullptr && track < file->trackCount ? 1 : 0;
}

int ReadNextEventView(MidiTrack* t, EventView* event) {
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
    event->shortBytes[0] = s;
    for (uint32_t i = 0; i < count; ++i)
      if (!TakeByte(p + 1 + i, t->end, &event->shortBytes[1 + i])) return EndTrack(t);
    t->position = const_cast<uint8_t*>(p) + 1 + count;
    t->time = time;
    event->kind = Channel;
    event->bytes = event->shortBytes;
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
  if (q + (length - 1) > t->end) return EndTrack(t);
  event->shortBytes[0] = r;
  event->shortBytes[1] = q[0];
  event->shortBytes[2] = length == 3 ? q[1] : 0;
  t->runningStatus = r;
  t->position = const_cast<uint8_t*>(q) + (length - 1);
  t->time = time;
  event->kind = Channel;
  event->bytes = event->shortBytes;
  event->delta = delta;
  event->time = time;
  event->length = length;
  return 1;
}

int ReadNextEvent(MidiFile* file, int track, MidiEvent* event) {
  if (!IsValidTrack(file, track) || file->mode != 0 || track >= file->trackSlots) return 0;
  EventView view;
  if (!ReadNextEventView(&file->tracks[track], &view)) return 0;
  if (!ReserveEventData(event, view.bytes, view.length < 3 ? 3 : view.length, 0)) return 0;
  memcpy(event->data, view.bytes, view.length);
  event->kind = view.kind;
  event->delta = view.delta;
  event->time = view.time;
  event->length = view.length;
  if (view.kind == Meta) event->metaType = view.metaType;
  if (view.kind == Channel) {
    event->status = static_cast<uint8_t>(view.bytes[0] & 0xF0);
    event->channel = static_cast<uint8_t>(view.bytes[0] & 0x0F);
    if (view.length > 1) event->data1 = view.bytes[1];
    if (view.length > 2) event->data2 = view.bytes[2];
  }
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
