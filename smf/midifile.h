// Standard MIDI Files: the record of an open file, the reader that hands out the events of
// its tracks one at a time, and the writer that builds a file in memory and writes it at close.
#pragma once
#include <cstdint>

#include "platform/files.h"

// Every record holds this many track entries, whatever the file declares.
constexpr int MaxTracks = 256;
// A writer's track buffer grows by this many bytes at a time.
constexpr uint32_t TrackBufferStep = 8092;
// The largest delta a variable-length quantity of four bytes can hold.
constexpr uint32_t MaxDelta = (1u << 28) - 1;

// One track of a file, read from its chunk or built for writing.
struct MidiTrack {
  uint8_t* position;  // reading: next unread byte in the image; writing: next free byte, null while empty
  uint8_t* start;  // reading: the chunk's identifier in the image; writing: the track buffer
  uint8_t* end;  // reading: one past the chunk's last data byte (never past the image); writing: one past the buffer
  uint32_t time;  // reading: absolute time of the last event read; writing: sum of the deltas written
  uint32_t chunkLength;  // reading: the chunk's data length as stored in the file
  uint32_t capacity;  // writing: allocated size of the track buffer
  uint8_t runningStatus;  // reading: status of the last channel message of the track, 0 before the first
};

// One Standard MIDI File open for reading (mode 0) or writing (mode 1).
struct MidiFile {
  HANDLE handle;  // writing: the temporary file the output goes to
  int32_t mode;  // 0 = reading, 1 = writing
  uint32_t headerLength;  // reading: data length of the header chunk
  uint16_t format;  // the header's format (reading), the format asked for (writing)
  uint16_t trackCount;  // reading: the number of tracks the header declares
  uint16_t division;  // ticks per quarter note: the header's (reading), the output's (writing)
  uint8_t* image;  // reading: the whole file as loaded, owned
  uint32_t imageSize;  // reading: size of image in bytes
  MidiTrack tracks[MaxTracks];  // one entry per track index
  ReplaceFile output;  // writing: the safe replacement of the destination
};

// What an event is.
enum MidiEventKind : uint8_t { Channel = 0, SysEx = 1, Meta = 2 };

// One event as read, with its complete bytes; the caller owns it and reuses it.
struct MidiEvent {
  uint8_t kind;  // a MidiEventKind
  uint8_t metaType;  // Meta: the type byte
  uint8_t status;  // Channel: the status byte with its low four bits cleared
  uint8_t channel;  // Channel: the low four bits of the status byte
  uint8_t data1;  // Channel: the first data byte
  uint8_t data2;  // Channel with two data bytes: the second data byte
  uint32_t delta;  // the delta time in front of the event
  uint32_t time;  // absolute time of the event in its track
  uint32_t length;  // number of bytes in data
  uint8_t* data;  // the event's bytes without its delta (status always present), owned
  uint32_t capacity;  // allocated size of data; it only grows
};

// Why OpenMidiFile gave null.
enum class MidiOpenError {
  None,  // the file opened
  CannotOpen,  // missing, not accessible, not a regular file, or held by another process
  NotMidi,  // does not begin with "MThd"
  Incomplete,  // shorter than a header chunk, or the header chunk runs past the end
  TooManyTracks,  // declares more than MaxTracks tracks
  NoMemory,  // the record or the image could not be allocated
};

// Decodes a variable-length quantity at p that must end before end; pointer past it, or null when it runs off.
const uint8_t* ReadVarLen(const uint8_t* p, const uint8_t* end, uint32_t* value);
// Loads a whole regular file into a new buffer (caller frees it); its size into *size when given; null on failure.
uint8_t* LoadWholeFile(const char* path, uint32_t* size);
// Opens a file for reading and locates its tracks; null on failure, the reason into *error when given.
MidiFile* OpenMidiFile(const char* path, MidiOpenError* error = nullptr);
// 1 when the track index may be used with this record.
int IsValidTrack(const MidiFile* file, int track);
// Reads the next event of a track into event; 0 at the end of what the track holds whole.
int ReadNextEvent(MidiFile* file, int track, MidiEvent* event);
// Grows event's buffer to hold length bytes and copies them from source when copy is set.
int ReserveEventData(MidiEvent* event, const uint8_t* source, uint32_t length, int copy);
// Prepares an event for its first use; it has no buffer.
int InitEvent(MidiEvent* event);
// Releases an event's buffer; it may be used again afterwards.
int FreeEvent(MidiEvent* event);

// Starts writing a file: checks the destination can be replaced and opens its temporary file; null on failure.
MidiFile* CreateMidiFile(const char* path, uint16_t division, uint16_t format);
// Writes value as a variable-length quantity (0 to MaxDelta) at dest; pointer past it.
uint8_t* WriteVarLen(uint8_t* dest, uint32_t value);
// The track's next free byte with at least needed bytes behind it, growing the buffer; null on failure.
uint8_t* ReserveTrackSpace(MidiFile* file, int track, uint32_t needed);
// Grows a track's buffer, in whole steps, to hold at least bytes in all, ahead of the events; 0 on failure.
int ReserveTrackCapacity(MidiFile* file, int track, uint32_t bytes);
// Appends an event (delta, then its bytes verbatim) to a track; 0 when not appended (delta above MaxDelta included).
int WriteTrackEvent(MidiFile* file, int track, uint32_t length, const uint8_t* bytes, uint32_t delta);
// Appends the End of Track meta event at the delta given.
int WriteEndOfTrack(MidiFile* file, int track, uint32_t delta = 0);
// Writes the file and puts it in place of the destination; bit 0 of release frees the record. 1 when written.
int CloseMidiFile(MidiFile* file, int release);
// Releases a record of either mode; a writing one's destination is left as it was.
void FreeMidiFile(MidiFile* file);
