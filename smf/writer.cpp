// The writing side of the MIDI file library: tracks built in memory, the file written at close
// into a temporary file that then takes the destination's place.
#include <cstdlib>
#include <cstring>

#include "smf/midifile.h"

namespace {

int VarLenSize(uint32_t value) {
  int n = 1;
  while (n < 4 && (value >> (7 * n)) != 0) ++n;
  return n;
}

bool WriteAll(HANDLE file, const void* bytes, uint32_t count) {
  DWORD done = 0;
  return WriteFile(file, bytes, count, &done, nullptr) && done == count;
}

bool WriteBigEndian(HANDLE file, uint32_t value, int width) {
  uint8_t bytes[4];
  for (int i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
  return WriteAll(file, bytes, static_cast<uint32_t>(width));
}

void FreeTrackBuffers(MidiFile* file) {
  for (MidiTrack& t : file->tracks) {
    free(t.start);
    t.start = t.position = t.end = nullptr;
    t.capacity = 0;
  }
}

bool WriteWholeFile(MidiFile* file) {
  int count = 0;
  for (const MidiTrack& t : file->tracks) count += t.position != nullptr ? 1 : 0;
  HANDLE h = file->handle;
  bool ok = WriteAll(h, "MThd", 4) && WriteBigEndian(h, 6, 4) &&
            WriteBigEndian(h, count == 1 ? file->format : 1, 2) &&
            WriteBigEndian(h, static_cast<uint32_t>(count), 2) && WriteBigEndian(h, file->division, 2);
  for (const MidiTrack& t : file->tracks) {
    if (!ok) break;
    if (t.position == nullptr) continue;
    const uint32_t used = static_cast<uint32_t>(t.position - t.start);
    ok = WriteAll(h, "MTrk", 4) && WriteBigEndian(h, used, 4) && WriteAll(h, t.start, used);
  }
  return ok;
}

}  // namespace

MidiFile* CreateMidiFile(const char* path, uint16_t division, uint16_t format) {
  MidiFile* file = static_cast<MidiFile*>(calloc(1, sizeof(MidiFile)));
  if (file == nullptr) return nullptr;
  if (!BeginReplaceFile(&file->output, path)) {
    free(file);
    return nullptr;
  }
  file->handle = file->output.temp;
  file->format = format;
  file->division = division;
  file->mode = 1;
  return file;
}

uint8_t* WriteVarLen(uint8_t* dest, uint32_t value) {
  const int n = VarLenSize(value);
  for (int i = n - 1; i >= 0; --i) {
    uint8_t group = static_cast<uint8_t>((value >> (7 * i)) & 0x7F);
    *dest++ = i > 0 ? static_cast<uint8_t>(group | 0x80) : group;
  }
  return dest;
}

uint8_t* ReserveTrackSpace(MidiFile* file, int track, uint32_t needed) {
  if (file == nullptr || file->mode != 1 || !IsValidTrack(file, track)) return nullptr;
  MidiTrack* t = &file->tracks[track];
  if (t->position != nullptr && static_cast<uint64_t>(t->end - t->position) >= needed) return t->position;
  const uint64_t used = t->position != nullptr ? static_cast<uint64_t>(t->position - t->start) : 0;
  uint64_t capacity = static_cast<uint64_t>(t->capacity) + TrackBufferStep;
  // An event bigger than one step gets room at once, still in whole steps.
  if (used + needed > capacity) capacity = (used + needed + TrackBufferStep - 1) / TrackBufferStep * TrackBufferStep;
  if (capacity > 0xFFFFFFFFu) return nullptr;
  uint8_t* grown = static_cast<uint8_t*>(realloc(t->start, capacity));
  if (grown == nullptr) return nullptr;
  AdviseLargeBuffer(grown, static_cast<size_t>(capacity));
  t->start = grown;
  t->capacity = static_cast<uint32_t>(capacity);
  t->end = grown + capacity;
  t->position = grown + used;
  return t->position;
}

int ReserveTrackCapacity(MidiFile* file, int track, uint32_t bytes) {
  if (file == nullptr || file->mode != 1 || !IsValidTrack(file, track)) return 0;
  MidiTrack* t = &file->tracks[track];
  const uint32_t used = t->position != nullptr ? static_cast<uint32_t>(t->position - t->start) : 0;
  return bytes <= t->capacity || ReserveTrackSpace(file, track, bytes - used) != nullptr ? 1 : 0;
}

int WriteTrackEvent(MidiFile* file, int track, uint32_t length, const uint8_t* bytes, uint32_t delta) {
  if (file == nullptr || file->mode != 1 || !IsValidTrack(file, track)) return 0;
  if (delta > MaxDelta || (length > 0 && bytes == nullptr)) return 0;
  MidiTrack* t = &file->tracks[track];
  const uint64_t needed = static_cast<uint64_t>(VarLenSize(delta)) + length;
  uint8_t* at = t->position;
  if (at == nullptr || static_cast<uint64_t>(t->end - at) < needed) {
    if (needed > 0xFFFFFFFFu) return 0;
    at = ReserveTrackSpace(file, track, static_cast<uint32_t>(needed));
    if (at == nullptr) return 0;
  }
  at = WriteVarLen(at, delta);
  if (length <= 4) {
    for (uint32_t i = 0; i < length; ++i) at[i] = bytes[i];
  } else {
    memcpy(at, bytes, length);
  }
  t->position = at + length;
  t->time = static_cast<uint32_t>(uint64_t{t->time} + delta);  // informational: may wrap on long songs
  return 1;
}

int WriteEndOfTrack(MidiFile* file, int track, uint32_t delta) {
  static const uint8_t endOfTrack[3] = {0xFF, 0x2F, 0x00};
  return WriteTrackEvent(file, track, 3, endOfTrack, delta);
}

int CloseMidiFile(MidiFile* file, int release) {
  if (file == nullptr || file->mode != 1) return 0;
  int written = 0;
  if (file->handle != INVALID_HANDLE_VALUE) {
    if (WriteWholeFile(file)) written = CommitReplaceFile(&file->output) ? 1 : 0;
    else AbortReplaceFile(&file->output);
  }
  file->handle = INVALID_HANDLE_VALUE;
  if ((release & 1) != 0) FreeMidiFile(file);
  return written;
}

void FreeMidiFile(MidiFile* file) {
  if (file == nullptr) return;
  if (file->mode == 1) {
    if (file->handle != INVALID_HANDLE_VALUE) AbortReplaceFile(&file->output);
    FreeTrackBuffers(file);
  } else {
    free(file->image);
  }
  free(file);
}
