// The reading side of the MIDI file library: opening a file (a plain song, one in an RMID wrapper,
// or one behind a MacBinary header) and decoding its events. Every byte is read through the bounded helpers below; nothing
// is read outside the song.
#include <cstdlib>
#include <cstring>

#include "smf/midifile.h"

#include "platform/files.h"
#include "platform/source.h"

namespace {

// A MacBinary header: 128 bytes in front of the data fork, which holds the song.
constexpr uint32_t MacBinaryHeaderSize = 128;
constexpr uint32_t MacNameLengthAt = 1;  // the file name's length, 1 to 63
constexpr uint32_t MacLongestName = 63;
constexpr uint32_t MacDataLengthAt = 83;  // the data fork's length, big-endian
constexpr uint32_t MacWriterVersionAt = 122;  // the version of the program that wrote it: 129 and up have a checksum
constexpr uint32_t MacFirstCheckedVersion = 129;
constexpr uint32_t MacChecksumAt = 124;  // CRC-16 of the bytes before it
// The checksum's polynomial (x^16 + x^12 + x^5 + 1), shifted in from the top bit, starting at 0.
constexpr uint16_t MacChecksumPolynomial = 0x1021;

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

uint16_t MacChecksumOf(const uint8_t* bytes, uint32_t count) {
  uint16_t crc = 0;
  for (uint32_t i = 0; i < count; ++i) {
    crc = static_cast<uint16_t>(crc ^ (bytes[i] << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ MacChecksumPolynomial : crc << 1);
  }
  return crc;
}

// Whether the first bytes of a file of fileSize bytes are a MacBinary header whose data fork is a
// song that lies whole in the file; its length into *dataLength. An old header (no writer version)
// has no checksum, unless it holds one anyway.
bool IsMacBinarySong(const uint8_t* head, uint64_t size, uint64_t fileSize, uint32_t* dataLength) {
  if (size < MacBinaryHeaderSize + 4 || head[0] != 0) return false;
  if (head[MacNameLengthAt] < 1 || head[MacNameLengthAt] > MacLongestName) return false;
  uint32_t length = 0;
  ReadBigEndian(head, size, MacDataLengthAt, 4, &length);
  if (length < 4 || MacBinaryHeaderSize + static_cast<uint64_t>(length) > fileSize) return false;
  const uint16_t stored = ReadBigEndian16(head, size, MacChecksumAt);
  const bool checked = stored != 0 || head[MacWriterVersionAt] >= MacFirstCheckedVersion;
  if (checked && MacChecksumOf(head, MacChecksumAt) != stored) return false;
  *dataLength = length;
  return HasTag(head, size, MacBinaryHeaderSize, "MThd");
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
    case ERROR_TOO_MANY_OPEN_FILES: return MidiOpenError::TooManyFiles;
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
  } else if (uint32_t length = 0; IsMacBinarySong(file->image, file->imageSize, file->imageSize, &length)) {
    // The output is the plain song: only RMID wrappers are kept.
    p->result = LocateTracks(file, MacBinaryHeaderSize, MacBinaryHeaderSize + uint64_t{length});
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

int LooksLikeSong(const uint8_t* head, uint32_t size, uint64_t fileSize) {
  uint32_t length = 0;
  return HasTag(head, size, 0, "MThd") || (HasTag(head, size, 0, "RIFF") && HasTag(head, size, 8, "RMID")) ||
                 IsMacBinarySong(head, size, fileSize, &length)
             ? 1
             : 0;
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

MidiFile* OpenMidiFile(const char* path, MidiOpenError* error) {
  if (error != nullptr) *error = MidiOpenError::None;
  MidiFile* file = static_cast<MidiFile*>(calloc(1, sizeof(MidiFile)));
  if (file == nullptr) return Refuse(nullptr, MidiOpenError::NoMemory, error);
  file->source.fd = -1;
  if (!OpenSourceFile(path, &file->source)) return Refuse(file, ErrorOfOpen(GetLastError()), error);
  // The first bytes are looked at before the rest is read: a file that is no song costs one small read.
  if (!LooksLikeSong(file->source.head, file->source.headSize, file->source.size)) return Refuse(file, MidiOpenError::NotMidi, error);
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

int SkipNextEvent(MidiTrack* t, uint32_t* length) {
  // A channel message behind a one-byte delta, the bulk of any song, is passed over here; the
  // rest is read as ReadNextEventView reads it.
  const uint8_t* p = t->position;
  if (p != nullptr && t->end - p >= 3 && p[0] < 0x80 && p[1] < 0xF0) {
    const uint8_t s = p[1];
    const bool status = (s & 0x80) != 0;
    const uint8_t r = status ? s : t->runningStatus;
    const uint32_t n = (r & 0xE0) == 0xC0 ? 2 : 3;  // program change and channel pressure take one data byte
    const uint8_t* after = p + 1 + (status ? 1 : 0) + (n - 1);
    if (r != 0 && after <= t->end) {
      t->time = static_cast<uint32_t>(uint64_t{t->time} + p[0]);
      t->runningStatus = r;
      t->position = const_cast<uint8_t*>(after);
      *length = n;
      return 1;
    }
  }
  EventView e;
  if (!ReadNextEventView(t, &e)) return 0;
  *length = e.length;
  return 1;
}
