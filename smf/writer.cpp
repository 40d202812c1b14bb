// The writing side of the MIDI file library: tracks built in memory and written at close, or one
// track written to the file in pieces as it grows, into a temporary file that then takes the
// destination's place. The output may keep the RIFF wrapper of an RMID source.
#include <cstdlib>
#include <cstring>

#include "smf/midifile.h"

#include "platform/files.h"
#include "platform/replace.h"
#include "platform/source.h"

namespace {

// A file written in several pieces is also flushed behind its writes once it holds this many bytes:
// a long song's first slice, a small one never.
constexpr uint64_t FlushBehindFrom = 64u << 10;
// Bytes of the header chunk and of a track chunk's identifier and length.
constexpr uint32_t HeaderChunkSize = 14;
constexpr uint32_t TrackChunkHead = 8;

// Whether a file of this many bytes is flushed behind its writes.
bool IsFlushedBehind(uint64_t bytes) { return bytes >= FlushBehindFrom; }

int VarLenSize(uint32_t value) {
  int n = 1;
  while (n < 4 && (value >> (7 * n)) != 0) ++n;
  return n;
}

void PutBigEndian(uint8_t* at, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

void PutLittleEndian32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool WriteAll(HANDLE file, const void* bytes, uint64_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    const DWORD piece = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
    DWORD done = 0;
    if (!WriteFile(file, p, piece, &done, nullptr) || done != piece) return false;
    p += piece;
    count -= piece;
  }
  return true;
}

bool WriteBigEndian(HANDLE file, uint32_t value, int width) {
  uint8_t bytes[4];
  PutBigEndian(bytes, value, width);
  return WriteAll(file, bytes, static_cast<uint32_t>(width));
}

// A thread's stream buffer of the usual size, kept between its songs: buffers made and dropped
// song after song land at new places in the allocator's heaps and touch fresh pages each time, so
// that a long run's memory would grow with its number of songs.
struct KeptBuffer {
  uint8_t* bytes = nullptr;  // a buffer of UsualStreamBytes, or null
  ~KeptBuffer() { free(bytes); }
};
thread_local KeptBuffer keptBuffer;
// The size of a stream buffer with no wrapper before the song.
constexpr size_t UsualStreamBytes = HeaderChunkSize + TrackChunkHead + StreamPieceSize;

// A stream buffer of size bytes: the thread's kept one when it is of that size, else a new one; null without memory.
uint8_t* TakeStreamBuffer(size_t size) {
  if (size == UsualStreamBytes && keptBuffer.bytes != nullptr) {
    uint8_t* b = keptBuffer.bytes;
    keptBuffer.bytes = nullptr;
    return b;
  }
  return static_cast<uint8_t*>(malloc(size));
}

// Gives a stream buffer back: kept for the thread's next song when it is of the usual size and none is kept.
void DropStreamBuffer(uint8_t* buffer, size_t size) {
  if (size == UsualStreamBytes && keptBuffer.bytes == nullptr) keptBuffer.bytes = buffer;
  else free(buffer);
}

void FreeTrackBuffers(MidiFile* file) {
  if (file->tracks == nullptr) return;
  for (int i = 0; i < file->trackSlots; ++i) {
    MidiTrack& t = file->tracks[i];
    if (i != file->streamedTrack) free(t.start);
    t.start = t.position = t.end = nullptr;
    t.capacity = 0;
  }
  if (file->streamBuffer != nullptr) DropStreamBuffer(file->streamBuffer, file->streamBytes);
  file->streamBuffer = nullptr;
}

// The bytes of the output's wrapper that come before the song: the source's up to its data
// chunk's payload, the data chunk's size and the RIFF size to be filled in at the end.
uint32_t WrapperHeadSize(const MidiFile* file) { return file->wrapLike != nullptr ? file->wrapLike->riff.dataStart : 0; }

// Copies bytes of the source whose wrapper the output keeps: a mapped source cut short under the
// copy fails the output as changed rather than ending the process.
bool CopyFromWrapper(MidiFile* file, uint8_t* to, const uint8_t* from, size_t size) {
  struct Copy {
    uint8_t* to;  // where the bytes go
    const uint8_t* from;  // where they lie in the source
    size_t size;  // how many
  } copy = {to, from, size};
  const auto body = [](void* context) {
    const Copy* c = static_cast<const Copy*>(context);
    memcpy(c->to, c->from, c->size);
  };
  if (ReadGuarded(&file->wrapLike->source, body, &copy)) return true;
  file->failure = ERROR_FILE_CHANGED;
  return false;
}

// Writes the whole file of a record whose tracks are all in memory.
bool WriteWholeFile(MidiFile* file) {
  int count = 0;
  for (int i = 0; i < file->trackSlots; ++i) count += file->tracks[i].position != nullptr ? 1 : 0;
  HANDLE h = file->handle;
  bool ok = WriteAll(h, "MThd", 4) && WriteBigEndian(h, 6, 4) && WriteBigEndian(h, count == 1 ? file->format : 1, 2) &&
            WriteBigEndian(h, static_cast<uint32_t>(count), 2) && WriteBigEndian(h, file->division, 2);
  for (int i = 0; i < file->trackSlots && ok; ++i) {
    const MidiTrack& t = file->tracks[i];
    if (t.position == nullptr) continue;
    const uint32_t used = static_cast<uint32_t>(t.position - t.start);
    ok = WriteAll(h, "MTrk", 4) && WriteBigEndian(h, used, 4) && WriteAll(h, t.start, used);
  }
  return ok;
}

// Starts the streamed track's first piece: the wrapper's head, the header chunk and the track's chunk head.
bool OpenStream(MidiFile* file) {
  const uint32_t head = WrapperHeadSize(file);
  const uint64_t size = static_cast<uint64_t>(head) + HeaderChunkSize + TrackChunkHead + StreamPieceSize;
  if (size > 0xFFFFFFFFu) return (file->failure = ERROR_FILE_TOO_LARGE), false;
  uint8_t* buffer = TakeStreamBuffer(static_cast<size_t>(size));
  if (buffer == nullptr) return (file->failure = ERROR_NOT_ENOUGH_MEMORY), false;
  if (head > 0 && !CopyFromWrapper(file, buffer, file->wrapLike->image, head)) {
    DropStreamBuffer(buffer, static_cast<size_t>(size));
    return false;
  }
  uint8_t* p = buffer + head;
  memcpy(p, "MThd", 4);
  PutBigEndian(p + 4, 6, 4);
  PutBigEndian(p + 8, file->format, 2);
  PutBigEndian(p + 10, 1, 2);
  PutBigEndian(p + 12, file->division, 2);
  memcpy(p + HeaderChunkSize, "MTrk", 4);
  PutBigEndian(p + HeaderChunkSize + 4, 0, 4);  // filled in at the end
  file->lengthAt = head + HeaderChunkSize + 4;
  MidiTrack* t = &file->tracks[file->streamedTrack];
  file->streamBuffer = buffer;
  file->streamBytes = static_cast<size_t>(size);
  t->start = buffer + head + HeaderChunkSize + TrackChunkHead;
  t->position = t->start;
  t->end = buffer + size;
  t->capacity = StreamPieceSize;
  return true;
}

// Starts the disk on the bytes just written at the file's end, so that the flush at the end waits for
// little: on the flusher's side once the file is flushed behind its writes, as a start may wait long
// for a busy disk, and a long file's writer is on the way of every slice.
void StartWriteback(MidiFile* file, uint64_t bytes) {
  if (file->behind != nullptr) StartFlushingBehind(file->behind, file->fileBytes, bytes);
  else StartFlushingReplacement(&file->output, file->fileBytes, bytes);
}

// Writes the piece of the streamed track filled so far and starts the next one empty.
bool FlushStream(MidiFile* file) {
  MidiTrack* t = &file->tracks[file->streamedTrack];
  const uint64_t bytes = static_cast<uint64_t>(t->position - file->streamBuffer);
  if (bytes == 0) return file->failure == ERROR_SUCCESS;  // a writeback started for no bytes would start the whole file's
  if (file->failure == ERROR_SUCCESS && !WriteAll(file->handle, file->streamBuffer, bytes)) file->failure = GetLastError();
  StartWriteback(file, bytes);
  file->fileBytes += bytes;
  file->streamedBytes += static_cast<uint64_t>(t->position - t->start);
  t->start = t->position = file->streamBuffer;
  return file->failure == ERROR_SUCCESS;
}

// Flushes what a long file holds so far while the rest is made, so that the flush before its commit
// has little left to wait for; the error of one that failed fails the file.
bool FlushWritten(MidiFile* file) {
  if (file->failure == ERROR_SUCCESS && IsFlushedBehind(file->fileBytes) && !FlushBehind(file->handle, &file->behind))
    file->failure = GetLastError();
  return file->failure == ERROR_SUCCESS;
}

// Writes bytes the stream buffer does not hold, straight from where they lie, after what it holds.
bool StreamDirectly(MidiFile* file, const FilePiece* pieces, int count) {
  if (!FlushStream(file)) return false;
  uint64_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += pieces[i].count;
  if (!WriteFilePieces(file->handle, pieces, count)) file->failure = GetLastError();
  StartWriteback(file, bytes);
  file->fileBytes += bytes;
  file->streamedBytes += bytes;
  return FlushWritten(file);
}

// Writes what a big event would not leave room for, straight from where it lies.
bool StreamDirectly(MidiFile* file, const uint8_t* bytes, uint64_t length) {
  const FilePiece piece = {bytes, length};
  return StreamDirectly(file, &piece, 1);
}

// Writes the end of a streamed file: the last piece and what follows the song, then the sizes
// that could not be known at its start. A file that fits one piece is written with one call.
bool FinishStream(MidiFile* file) {
  MidiTrack* t = &file->tracks[file->streamedTrack];
  const uint64_t trackBytes = file->streamedBytes + static_cast<uint64_t>(t->position - t->start);
  if (trackBytes > 0xFFFFFFFFu - HeaderChunkSize - TrackChunkHead) return (file->failure = ERROR_FILE_TOO_LARGE), false;
  const uint32_t head = WrapperHeadSize(file);
  const uint64_t songBytes = HeaderChunkSize + TrackChunkHead + trackBytes;
  // After the song: the data chunk's pad byte, then the rest of the wrapper as it was.
  const uint8_t pad = 0;
  const MidiFile* w = file->wrapLike;
  const uint32_t tail = w != nullptr ? w->imageSize - w->riff.afterData : 0;
  const uint64_t total = head + songBytes + (w != nullptr ? (songBytes & 1) : 0) + tail;
  if (total > 0xFFFFFFFFu) return (file->failure = ERROR_FILE_TOO_LARGE), false;
  uint8_t length[4], dataSize[4], riffSize[4];
  PutBigEndian(length, static_cast<uint32_t>(trackBytes), 4);
  PutLittleEndian32(dataSize, static_cast<uint32_t>(songBytes));
  PutLittleEndian32(riffSize, w != nullptr ? static_cast<uint32_t>(total - 8 - (w->imageSize - w->riff.listEnd)) : 0);
  const bool whole = file->fileBytes == 0;
  if (whole) {
    memcpy(file->streamBuffer + file->lengthAt, length, 4);
    if (w != nullptr) {
      memcpy(file->streamBuffer + head - 4, dataSize, 4);
      memcpy(file->streamBuffer + 4, riffSize, 4);
    }
  }
  // The tail goes with the last piece when there is room, else after it.
  const uint64_t room = static_cast<uint64_t>(t->end - t->position);
  const uint64_t after = (w != nullptr ? (songBytes & 1) : 0) + tail;
  if (after <= room) {
    if (w != nullptr && (songBytes & 1) != 0) *t->position++ = pad;
    if (tail > 0 && !CopyFromWrapper(file, t->position, w->image + w->riff.afterData, tail)) return false;
    t->position += tail;
    if (!FlushStream(file)) return false;
  } else {
    if (!FlushStream(file)) return false;
    if (w != nullptr && (songBytes & 1) != 0 && !WriteAll(file->handle, &pad, 1)) return false;
    // Straight from the mapping: the system fails the write rather than faulting if the source shrank.
    if (tail > 0 && !WriteAll(file->handle, w->image + w->riff.afterData, tail)) return false;
  }
  if (whole) return true;
  return WriteFileAt(file->handle, length, 4, file->lengthAt) &&
         (w == nullptr || (WriteFileAt(file->handle, dataSize, 4, head - 4) && WriteFileAt(file->handle, riffSize, 4, 4)));
}

}  // namespace

MidiFile* CreateMidiFileFrom(const char* path, uint16_t division, uint16_t format, const FileStamp* source, unsigned flags,
                             const char* beneath) {
  MidiFile* file = static_cast<MidiFile*>(calloc(1, sizeof(MidiFile)));
  if (file == nullptr) return nullptr;
  file->tracks = static_cast<MidiTrack*>(calloc(MaxTracks, sizeof(MidiTrack)));
  file->trackSlots = MaxTracks;
  file->streamedTrack = -1;
  file->handle = INVALID_HANDLE_VALUE;
  file->mode = 1;
  if (file->tracks == nullptr || !BeginReplaceFile(&file->output, path, 0, source, flags, beneath)) {
    free(file->tracks);
    free(file);
    return nullptr;
  }
  file->handle = file->output.temp;
  file->format = format;
  file->division = division;
  return file;
}

int KeepWrapperOf(MidiFile* file, const MidiFile* source) {
  if (file == nullptr || file->mode != 1 || source == nullptr || !source->wrapped || file->streamBuffer != nullptr) return 0;
  file->wrapLike = source;
  return 1;
}

int StreamTrack(MidiFile* file, int track) {
  if (file == nullptr || file->mode != 1 || !IsValidTrack(file, track)) return 0;
  for (int i = 0; i < file->trackSlots; ++i)
    if (file->tracks[i].position != nullptr) return 0;
  file->streamedTrack = track;
  return 1;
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
  if (track == file->streamedTrack) {
    if (needed > StreamPieceSize) return nullptr;
    if (file->streamBuffer == nullptr ? !OpenStream(file) : !FlushStream(file) || !FlushWritten(file)) return nullptr;
    return t->position;
  }
  // Only the streamed track gets events once a track is streamed.
  if (file->streamedTrack >= 0) return nullptr;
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

int WriteTrackEvent(MidiFile* file, int track, uint32_t length, const uint8_t* bytes, uint32_t delta) {
  if (file == nullptr || file->mode != 1 || !IsValidTrack(file, track)) return 0;
  if (delta > MaxDelta || (length > 0 && bytes == nullptr)) return 0;
  MidiTrack* t = &file->tracks[track];
  const uint64_t needed = static_cast<uint64_t>(VarLenSize(delta)) + length;
  uint8_t* at = t->position;
  if (at == nullptr || static_cast<uint64_t>(t->end - at) < needed) {
    if (needed > 0xFFFFFFFFu) return 0;
    if (track == file->streamedTrack && needed > StreamPieceSize) {
      // A long event goes to the file from where it lies, with no copy of its own.
      at = ReserveTrackSpace(file, track, 4);
      if (at == nullptr) return 0;
      t->position = WriteVarLen(at, delta);
      if (!StreamDirectly(file, bytes, length)) return 0;
      t->time = static_cast<uint32_t>(uint64_t{t->time} + delta);
      return 1;
    }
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

int WriteTrackBytes(MidiFile* file, int track, const uint8_t* bytes, uint64_t length) {
  if (file == nullptr || file->mode != 1 || !IsValidTrack(file, track) || (length > 0 && bytes == nullptr)) return 0;
  MidiTrack* t = &file->tracks[track];
  if (track == file->streamedTrack && length > StreamPieceSize / 2) {
    if (ReserveTrackSpace(file, track, 0) == nullptr) return 0;
    return StreamDirectly(file, bytes, length) ? 1 : 0;
  }
  if (length > 0xFFFFFFFFu) return 0;
  uint8_t* at = ReserveTrackSpace(file, track, static_cast<uint32_t>(length));
  if (at == nullptr) return 0;
  if (length > 0) memcpy(at, bytes, static_cast<size_t>(length));
  t->position = at + length;
  return 1;
}

int SendTrackBytes(MidiFile* file, int track, const uint8_t* bytes, uint64_t length) {
  if (file == nullptr || file->mode != 1 || track != file->streamedTrack || (length > 0 && bytes == nullptr)) return 0;
  if (ReserveTrackSpace(file, track, 0) == nullptr) return 0;
  return StreamDirectly(file, bytes, length) ? 1 : 0;
}

int SendTrackPieces(MidiFile* file, int track, const FilePiece* pieces, int count) {
  if (file == nullptr || file->mode != 1 || track != file->streamedTrack || count <= 0) return 0;
  if (ReserveTrackSpace(file, track, 0) == nullptr) return 0;
  return StreamDirectly(file, pieces, count) ? 1 : 0;
}

int ExpectOutputBytes(MidiFile* file, uint64_t bytes) {
  if (file == nullptr || file->mode != 1 || file->handle == INVALID_HANDLE_VALUE) return 0;
  if (IsFlushedBehind(bytes) && !PrepareFlushBehind(file->handle, &file->behind)) file->failure = GetLastError();
  return file->failure == ERROR_SUCCESS ? 1 : 0;
}

int WriteEndOfTrack(MidiFile* file, int track, uint32_t delta) {
  static const uint8_t endOfTrack[3] = {0xFF, 0x2F, 0x00};
  return WriteTrackEvent(file, track, 3, endOfTrack, delta);
}

int FinishMidiFile(MidiFile* file) {
  if (file == nullptr || file->mode != 1 || file->handle == INVALID_HANDLE_VALUE || file->failure != ERROR_SUCCESS) return 0;
  bool ok;
  if (file->streamedTrack >= 0) {
    // A streamed track that never got an event still makes a one-track file.
    ok = (file->streamBuffer != nullptr || OpenStream(file)) && FinishStream(file);
    // The flush at the commit takes what the running round of the flush behind does not; that round
    // goes on beside the rest of the commit, which ends it before the file takes its name.
    CeaseFlushBehind(file->behind);
  } else {
    ok = WriteWholeFile(file);
  }
  if (!ok && file->failure == ERROR_SUCCESS) file->failure = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_WRITE_FAULT;
  return ok ? 1 : 0;
}

int DetachMidiOutput(MidiFile* file, ReplaceFile* replace) {
  if (file == nullptr || file->mode != 1) return 0;
  const bool ok = file->failure == ERROR_SUCCESS && file->handle != INVALID_HANDLE_VALUE;
  if (ok) {
    *replace = file->output;
    replace->behind = file->behind;
    file->behind = nullptr;
    file->output.temp = INVALID_HANDLE_VALUE;
    file->output.targetLock = INVALID_HANDLE_VALUE;
    file->output.target = nullptr;
    file->output.tempName[0] = 0;
    file->handle = INVALID_HANDLE_VALUE;
  }
  FreeMidiFile(file);
  return ok ? 1 : 0;
}

void FreeMidiFile(MidiFile* file) {
  if (file == nullptr) return;
  if (file->mode == 1) {
    EndFlushBehind(&file->behind);  // before its file is closed
    if (file->handle != INVALID_HANDLE_VALUE) AbortReplaceFile(&file->output);
    FreeTrackBuffers(file);
  } else {
    CloseSourceFile(&file->source);
  }
  free(file->tracks);
  free(file);
}
