// Standard MIDI Files: the record of an open file, the reader that hands out the events of its
// tracks one at a time, and the writer that builds a file and writes it at close (or, for the one
// track of a converted song, as it grows). A song may come wrapped in a RIFF RMID file (the writer
// can give its output the same wrapper) or behind a MacBinary header (the output is the plain song).
#pragma once
#include <cstdint>

#include "platform/files.h"
#include "platform/replace.h"
#include "platform/source.h"

// A record for writing holds this many track entries.
constexpr int MaxTracks = 256;
// A writer's track buffer grows by this many bytes at a time: two pages, so it grows in whole pages.
constexpr uint32_t TrackBufferStep = 8192;
// A streamed track goes to the file in pieces of about this size.
constexpr uint32_t StreamPieceSize = 1u << 20;
// The largest delta a variable-length quantity of four bytes can hold.
constexpr uint32_t MaxDelta = (1u << 28) - 1;

// One track of a file, read from its chunk or built for writing.
struct MidiTrack {
  uint8_t* position;  // reading: next unread byte in the image; writing: next free byte, null while empty
  uint8_t* start;  // reading: the chunk's identifier in the image; writing: the track buffer
  uint8_t* end;  // reading: one past the chunk's last data byte (never past the song); writing: one past the buffer
  uint32_t time;  // reading: absolute time of the last event read; writing: sum of the deltas written
  uint32_t chunkLength;  // reading: the chunk's data length as stored in the file
  uint32_t capacity;  // writing: allocated size of the track buffer
  uint8_t runningStatus;  // reading: status of the last channel message of the track, 0 before the first
};

// Where the song of an RMID file sits in its RIFF wrapper (offsets into the file).
struct RiffWrapper {
  uint32_t dataStart;  // the first byte of the data chunk's payload: the song
  uint32_t dataEnd;  // one past the payload, as its chunk's size gives it
  uint32_t afterData;  // where the next chunk starts, after the payload's pad byte
  uint32_t listEnd;  // one past the chunk list, as the RIFF size gives it; bytes after it are kept as they are
};

// One Standard MIDI File open for reading (mode 0) or writing (mode 1).
struct MidiFile {
  HANDLE handle;  // writing: the temporary file the output goes to
  int32_t mode;  // 0 = reading, 1 = writing
  uint32_t headerLength;  // reading: data length of the header chunk
  uint16_t format;  // the header's format (reading), the format asked for (writing)
  uint16_t trackCount;  // reading: the number of tracks the header declares
  uint16_t division;  // ticks per quarter note: the header's (reading), the output's (writing)
  uint8_t* image;  // reading: the whole file, read or mapped; not owned (source owns it)
  uint32_t imageSize;  // reading: size of image in bytes
  MidiTrack* tracks;  // reading: one entry per track chunk present; writing: MaxTracks entries; owned
  int trackSlots;  // number of entries in tracks
  SourceFile source;  // reading: the file the image belongs to
  bool wrapped;  // reading: the song came in a RIFF RMID wrapper
  RiffWrapper riff;  // reading, when wrapped: where the song sits in it
  ReplaceFile output;  // writing: the safe replacement of the destination
  int streamedTrack;  // writing: the track written to the file as it grows, or -1
  uint8_t* streamBuffer;  // writing: the piece of the file being filled: the file's first bytes, then track bytes; owned
  size_t streamBytes;  // writing: the size of streamBuffer
  uint64_t streamedBytes;  // writing: bytes of the streamed track already in the file
  uint64_t fileBytes;  // writing: bytes already in the file
  uint32_t lengthAt;  // writing: where the streamed track's chunk length stands in the file
  BehindFlush* behind;  // writing: the flush of what a long file holds so far, run behind its writes, or null
  DWORD failure;  // writing: why a write to the file failed (ERROR_SUCCESS while none did); the output is then not put in place
  const MidiFile* wrapLike;  // writing: the RMID file whose wrapper the output keeps, or null
};

// What an event is.
enum MidiEventKind : uint8_t { Channel = 0, SysEx = 1, Meta = 2 };

// One event as it lies in the image: no copy of a long event's bytes.
struct EventView {
  uint32_t delta;  // the delta time in front of the event
  uint32_t time;  // absolute time of the event in its track
  uint32_t length;  // number of bytes of the event
  const uint8_t* bytes;  // the event's bytes: in the image for system exclusive and meta events, else short
  uint8_t kind;  // a MidiEventKind
  uint8_t metaType;  // Meta: the type byte
  uint8_t shortBytes[3];  // channel and system messages: status (present even under running status) and data
};

// How many first bytes of a file tell whether it begins a song: a MacBinary header and the tag after it.
constexpr uint32_t SongTagBytes = 132;

// Why OpenMidiFile gave null.
enum class MidiOpenError {
  None,  // the file opened
  Missing,  // there is no such file
  Unreadable,  // not a regular file, no permission, or an error reading it
  Locked,  // being replaced by another of our processes
  NotMidi,  // begins with neither "MThd" nor a RIFF RMID header nor a MacBinary header of a song, or the wrapper holds no song
  Incomplete,  // shorter than a header chunk, or the header chunk or the RIFF chunk list runs past the end
  NoMemory,  // the record or the file could not be held in memory
  TooLarge,  // 4 GiB or more
  Changed,  // it shrank while it was being read
  TooManyFiles,  // this process holds as many files open as it may
};

// Decodes a variable-length quantity at p that must end before end; pointer past it, or null when it runs off.
const uint8_t* ReadVarLen(const uint8_t* p, const uint8_t* end, uint32_t* value);
// 1 when the first bytes of a file of fileSize bytes (size of them, SongTagBytes suffice) begin a song:
// "MThd", a RIFF header of the RMID form, or a sound MacBinary header whose data fork begins "MThd".
int LooksLikeSong(const uint8_t* head, uint32_t size, uint64_t fileSize);
// Opens a file for reading and locates its tracks; null on failure, the reason into *error when given.
// A song whose bytes are mapped must be read inside ReadGuarded (files.h) with the record's source.
MidiFile* OpenMidiFile(const char* path, MidiOpenError* error = nullptr);
// 1 when the track index may be used with this record.
int IsValidTrack(const MidiFile* file, int track);
// Decodes the next event of a track where it lies; 0 at the end of what the track holds whole.
int ReadNextEventView(MidiTrack* track, EventView* event);
// Passes over the next event of a track as ReadNextEventView would read it, its length into *length; 0 at the end.
int SkipNextEvent(MidiTrack* track, uint32_t* length);

// Starts writing a file: opens the temporary file that will take the destination's place, with the
// replacement's ReplaceFlags, the stamp of the file the output is made from (or null) and the folder
// the output must stay below (or null); null on failure.
MidiFile* CreateMidiFileFrom(const char* path, uint16_t division, uint16_t format, const FileStamp* source, unsigned flags,
                             const char* beneath = nullptr);
// Gives the output the RIFF wrapper of an RMID source (read until the output is closed); 0 when source is not wrapped.
int KeepWrapperOf(MidiFile* file, const MidiFile* source);
// Makes track the only one of the file, written to the file in pieces as it grows; 0 once it holds data.
int StreamTrack(MidiFile* file, int track);
// Tells a streamed file about how many bytes it will get: a long one is flushed behind its writes from its first byte on,
// its flusher's threads made before its writers are busy. 0 when it cannot be written.
int ExpectOutputBytes(MidiFile* file, uint64_t bytes);
// Writes value as a variable-length quantity (0 to MaxDelta) at dest; pointer past it.
uint8_t* WriteVarLen(uint8_t* dest, uint32_t value);
// The track's next free byte with at least needed bytes behind it (a streamed track first writes what
// it holds to the file); null on failure.
uint8_t* ReserveTrackSpace(MidiFile* file, int track, uint32_t needed);
// Appends an event (delta, then its bytes verbatim) to a track; 0 when not appended (delta above MaxDelta included).
int WriteTrackEvent(MidiFile* file, int track, uint32_t length, const uint8_t* bytes, uint32_t delta);
// Appends bytes already encoded as events to a track; 0 when not appended.
int WriteTrackBytes(MidiFile* file, int track, const uint8_t* bytes, uint64_t length);
// Appends encoded events to the streamed track, written to the file at once from where they lie (after what it held); 0 on failure.
int SendTrackBytes(MidiFile* file, int track, const uint8_t* bytes, uint64_t length);
// Appends encoded events held in pieces to the streamed track, written to the file with one call (after what it held); 0 on failure.
int SendTrackPieces(MidiFile* file, int track, const FilePiece* pieces, int count);
// Appends the End of Track meta event at the delta given.
int WriteEndOfTrack(MidiFile* file, int track, uint32_t delta = 0);
// Writes what remains of the file, ready to take the destination's place; 0 on failure (the record
// is then no longer to be put in place).
int FinishMidiFile(MidiFile* file);
// Hands a finished file's replacement (with its flush behind, if one runs) to the caller, who commits or aborts it, and frees the record; 0
// (nothing handed, the record freed) when writing failed.
int DetachMidiOutput(MidiFile* file, ReplaceFile* replace);
// Releases a record of either mode; a writing one's destination is left as it was.
void FreeMidiFile(MidiFile* file);
