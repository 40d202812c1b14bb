// What a conversion does to a song, as one row of a report: the source's header, what the output
// holds, how far its notes move in time, the notes that lose their length and the ports one track
// cannot keep apart. The figures come from one reading of each track and the target, beside the
// conversion, without touching its reading.
#pragma once
#include <cstddef>
#include <cstdint>

#include "smf/midifile.h"

// The figures of one song at one target.
struct SongFigures {
  bool taken;  // the song was read and measured: the fields below hold its figures
  uint16_t format;  // the source header's format
  uint16_t tracks;  // the track count the source header declares
  uint16_t division;  // the source header's division
  uint32_t target;  // the output's resolution
  uint64_t events;  // events the output holds, its End of Track not counted
  uint64_t notes;  // note-ons of velocity above 0
  double maxShiftMs;  // the largest move of a note-on in time, in milliseconds
  double meanShiftMs;  // the mean move of the note-ons, in milliseconds (0 without notes)
  uint64_t zeroLengthNotes;  // notes whose on and off are at different ticks in the source and at one in the output
  bool portConflict;  // tracks use one channel under different port or device declarations
};

// What came of a measure.
enum class MeasureResult : uint8_t {
  Done,  // the figures are filled
  TimeRange,  // a time went past 32 bits, or a delta of the output past what four bytes hold: no output
  Changed,  // the source shrank while it was read
  NoMemory,  // no memory for the measure's own state
};

// The columns of a report row, in order, tab separated.
constexpr const char* ReportHeader =
    "path\tresult\tformat\ttracks\tdivision\ttarget\tevents\tnotes\tmax_shift_ms\tmean_shift_ms\tzero_length_notes\tport_conflicts";

// Measures what converting in at target (ticks per quarter note of the output) does to it; the
// record's tracks are read through copies and left where they stand.
MeasureResult MeasureConversion(const MidiFile* in, uint32_t target, SongFigures* figures);
// Songs of at least this many bytes of track data are measured with their tracks read and their
// keys paired in groups on the worker pool of more than one thread, those of more notes than
// notesPerWindow (0: the usual number) in windows of time of about as many; bytes 0 measures
// every song so, on any pool, for tests.
void SetPooledMeasureBytes(uint64_t bytes, uint32_t notesPerWindow = 0);
// Formats the figures' columns of a report row (format to port_conflicts) into out (size bytes, cut
// to fit, no newline), or empty columns when figures is null.
void FormatReportFields(char* out, size_t size, const SongFigures* figures);
