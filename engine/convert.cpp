// Converting one file.
#include "engine/convert.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/merge.h"
#include "engine/report.h"
#include "platform/files.h"
#include "platform/replace.h"
#include "smf/midifile.h"

namespace {

// The status lines, by reason; "%s" stands for a path (the dialog shows its file name).
constexpr const char* Messages[ConversionReasonCount] = {
    "Success! %s converted sucessfully",
    "Skipped: %s already exists and was left as it is.",
    "Error: %s does not exist.",
    "Error: %s is in format 2. Quillstave does not currently support this conversion.",
    "Error: %s can not be written to. Please check that the file does not already exist, and is read only",
    "Error: %s is incomplete. Quillstave does not currently support this conversion.",
    "Error: %s has a resolution of 0. Quillstave does not currently support this conversion.",
    "Error: %s uses time code timing, which can not be rescaled. Quillstave does not currently support this conversion.",
    "Error: %s has event times out of range. Quillstave does not currently support this conversion.",
    "Error: %s is not a MIDI file. Quillstave does not currently support this conversion.",
    "Error: %s can not be read. Please check that it is a file you may read.",
    "Error: %s is locked by another process. Please try again once it is free.",
    "Error: %s was changed while it was converted. It was left as it is.",
    "Error: %s is too large to convert with the memory available.",
    "Error: %s is too large. Quillstave does not currently support this conversion.",
    "Error: %s is a path too long to be converted.",
    "Dry run: %s would be converted",
};

// The words of the results, by result.
constexpr const char* ResultWords[] = {"converted", "refused", "not written", "skipped"};

// A refusal or failure, or a conversion waiting to be put in place.
ConversionOutcome Refused(ConversionReason reason, const char* path) { return {ConversionResult::Refused, reason, path}; }
ConversionOutcome NotWritten(ConversionReason reason, const char* path) { return {ConversionResult::NotWritten, reason, path}; }
ConversionOutcome Converted(const char* source) { return {ConversionResult::Converted, ConversionReason::Converted, source}; }
ConversionOutcome WouldConvert(const char* source) { return {ConversionResult::Converted, ConversionReason::WouldConvert, source}; }
ConversionOutcome Skipped(const char* destination) { return {ConversionResult::Skipped, ConversionReason::Skipped, destination}; }

ConversionReason OpenErrorReason(MidiOpenError error) {
  switch (error) {
    case MidiOpenError::Incomplete: return ConversionReason::Incomplete;
    case MidiOpenError::NotMidi: return ConversionReason::NotMidi;
    case MidiOpenError::Unreadable: return ConversionReason::Unreadable;
    case MidiOpenError::Locked: return ConversionReason::Locked;
    case MidiOpenError::NoMemory: return ConversionReason::NoMemory;
    case MidiOpenError::TooLarge: return ConversionReason::TooLarge;
    case MidiOpenError::Changed: return ConversionReason::Changed;
    default: return ConversionReason::NotFound;
  }
}

// Whether a source can be converted at all; *reason says why not.
bool IsConvertible(const MidiFile* in, uint32_t flags, ConversionReason* reason) {
  if (in->format > 1) *reason = ConversionReason::Format2;
  else if (in->division == 0) *reason = ConversionReason::NoDivision;
  else if ((in->division & 0x8000) != 0 && (flags & KeepSourceResolution) == 0) *reason = ConversionReason::TimeCode;
  else return true;
  return false;
}

// The line of an output that could not be written for this reason.
ConversionOutcome WriteFailure(DWORD error, const char* destination, const char* source) {
  if (error == ERROR_FILE_CHANGED) return NotWritten(ConversionReason::Changed, destination);
  if (error == ERROR_NOT_ENOUGH_MEMORY) return NotWritten(ConversionReason::NoMemory, source);
  if (error == ERROR_FILE_TOO_LARGE) return NotWritten(ConversionReason::TooLarge, source);
  return NotWritten(ConversionReason::CannotWrite, destination);
}

bool SamePath(const char* a, const char* b) { return strcmp(a, b) == 0; }

// Whether the file opened under a path is the one a walk listed there, and not one put in its
// place since (through a link or a swapped folder on the way to it).
bool IsListedFile(const FileIdentity* listed, const FileStamp* opened) {
  return listed->device == opened->device && listed->inode == opened->inode;
}

// Measures the song for its report (into figures, or only to see that it converts); the outcome
// of a song that would not convert, else Converted.
ConversionOutcome Measured(const MidiFile* in, uint32_t resolution, SongFigures* figures, const char* source) {
  SongFigures scratch;
  switch (MeasureConversion(in, resolution, figures != nullptr ? figures : &scratch)) {
    case MeasureResult::TimeRange: return Refused(ConversionReason::TimeRange, source);
    case MeasureResult::Changed: return NotWritten(ConversionReason::Changed, source);
    case MeasureResult::NoMemory: return NotWritten(ConversionReason::NoMemory, source);
    case MeasureResult::Done: break;
  }
  return Converted(source);
}

// Escapes what would break a line: control characters become \n, \t, \r or \xHH, and a backslash
// \\, so that an escape and the same text in a name never look alike.
void AppendEscaped(char* out, size_t size, size_t* n, const char* text, size_t count) {
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < count && *n + 1 < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char escaped[5];
    size_t k = 0;
    if (c == '\n' || c == '\t' || c == '\r' || c == '\\') {
      escaped[k++] = '\\';
      escaped[k++] = c == '\n' ? 'n' : c == '\t' ? 't' : c == '\r' ? 'r' : '\\';
    } else if (c < 0x20 || c == 0x7F) {
      escaped[k++] = '\\';
      escaped[k++] = 'x';
      escaped[k++] = hex[c >> 4];
      escaped[k++] = hex[c & 15];
    } else {
      escaped[k++] = static_cast<char>(c);
    }
    if (*n + k >= size) break;
    memcpy(out + *n, escaped, k);
    *n += k;
  }
}

void FormatLine(char* out, size_t size, const char* format, const char* shown) {
  if (size == 0) return;
  const char* mark = strstr(format, "%s");
  const size_t head = mark != nullptr ? static_cast<size_t>(mark - format) : strlen(format);
  size_t n = head < size - 1 ? head : size - 1;
  memcpy(out, format, n);
  if (mark != nullptr) {
    AppendEscaped(out, size, &n, shown, strlen(shown));
    const size_t tail = strlen(mark + 2);
    const size_t room = size - 1 - n;
    const size_t take = tail < room ? tail : room;
    memcpy(out + n, mark + 2, take);
    n += take;
  }
  out[n] = 0;
}

}  // namespace

ConversionOutcome ConvertFileHeld(const char* destination, const char* source, uint32_t target, uint32_t flags,
                                  HeldOutput* held, const char* beneath, SongFigures* figures, const FileIdentity* listed) {
  const bool refuseSource = (flags & ReplaceRefuseSource) != 0;
  if (refuseSource && SamePath(destination, source)) return NotWritten(ConversionReason::CannotWrite, destination);
  MidiOpenError openError = MidiOpenError::None;
  MidiFile* in = OpenMidiFile(source, &openError);
  if (in == nullptr) return Refused(OpenErrorReason(openError), source);
  if (listed != nullptr && !IsListedFile(listed, &in->source.stamp)) {
    FreeMidiFile(in);
    return NotWritten(ConversionReason::Changed, source);
  }
  ConversionReason refusal = ConversionReason::Converted;
  if (!IsConvertible(in, flags, &refusal)) {
    FreeMidiFile(in);
    return Refused(refusal, source);
  }
  const uint32_t resolution = (flags & KeepSourceResolution) != 0 ? in->division : target;
  if (figures != nullptr || (flags & DryRun) != 0) {
    const ConversionOutcome measured = Measured(in, resolution, figures, source);
    if (measured.reason != ConversionReason::Converted || (flags & DryRun) != 0) {
      FreeMidiFile(in);
      return measured.reason != ConversionReason::Converted ? measured : WouldConvert(source);
    }
  }
  // The same path replaces the source: it is held now and must still be the file read when replaced.
  unsigned replaceFlags = flags & (ReplaceNewOnly | ReplaceRefuseSource);
  if (!refuseSource && SamePath(destination, source)) replaceFlags |= ReplaceTargetIsSource;
  MidiFile* out = CreateMidiFileFrom(destination, static_cast<uint16_t>(resolution), 0, &in->source.stamp, replaceFlags,
                                    beneath != nullptr && beneath[0] != 0 ? beneath : nullptr);
  if (out == nullptr) {
    const DWORD error = GetLastError();
    FreeMidiFile(in);
    if (error == ERROR_FILE_EXISTS) return Skipped(destination);
    return NotWritten(error == ERROR_FILE_CHANGED ? ConversionReason::Changed : ConversionReason::CannotWrite, destination);
  }
  if (in->wrapped) KeepWrapperOf(out, in);
  StreamTrack(out, 0);
  const MergeResult merged = MergeIntoTrack(in, out, resolution);
  ConversionOutcome outcome = Converted(source);
  if (merged == MergeResult::TimeRange) outcome = Refused(ConversionReason::TimeRange, source);
  else if (merged == MergeResult::Changed) outcome = NotWritten(ConversionReason::Changed, source);
  else if (merged == MergeResult::NoMemory) outcome = NotWritten(ConversionReason::NoMemory, source);
  else if (merged == MergeResult::WriteFailed || !FinishMidiFile(out)) outcome = WriteFailure(out->failure, destination, source);
  const FileStamp stamp = in->source.stamp;
  if (outcome.result != ConversionResult::Converted) {
    FreeMidiFile(out);
    FreeMidiFile(in);
    return outcome;
  }
  ReplaceFile replace;
  const bool detached = DetachMidiOutput(out, &replace) != 0;
  FreeMidiFile(in);
  if (!detached) return NotWritten(ConversionReason::CannotWrite, destination);
  if (held != nullptr) {
    held->replace = replace;
    held->source = stamp;
    return outcome;
  }
  return CommitReplaceFile(&replace) ? outcome : OutcomeOfCommit(GetLastError(), destination, source);
}

ConversionOutcome ConvertFile(const char* destination, const char* source, uint32_t target, uint32_t flags) {
  return ConvertFileHeld(destination, source, target, flags, nullptr);
}

ConversionOutcome OutcomeOfCommit(DWORD error, const char* destination, const char* source) {
  if (error == ERROR_SUCCESS) return Converted(source);
  if (error == ERROR_FILE_EXISTS) return Skipped(destination);
  return WriteFailure(error, destination, source);
}

const char* MessageOf(ConversionReason reason) { return Messages[static_cast<int>(reason)]; }

const char* ResultWordOf(ConversionResult result) { return ResultWords[static_cast<int>(result)]; }

void FormatStatusLine(char* out, size_t size, const ConversionOutcome* outcome) {
  char name[MAX_PATH];
  FileNameFromPath(name, outcome->path != nullptr ? outcome->path : "");
  FormatLine(out, size, MessageOf(outcome->reason), name);
}

void EscapeForLine(char* out, size_t size, const char* text) { FormatLine(out, size, "%s", text != nullptr ? text : ""); }

void FormatStatusLineWithPath(char* out, size_t size, const ConversionOutcome* outcome) {
  FormatLine(out, size, MessageOf(outcome->reason), outcome->path != nullptr ? outcome->path : "");
}

int SnapResolution(int32_t requested) {
  // Wider than any distance, so that even the most negative request snaps to 48.
  int64_t bestDistance = INT64_MAX;
  int result = requested;
  for (int candidate : SupportedResolutions) {
    int64_t distance = static_cast<int64_t>(candidate) - requested;
    if (distance < 0) distance = -distance;
    if (distance < bestDistance) {
      bestDistance = distance;
      result = candidate;
    }
  }
  return result;
}

void FileNameFromPath(char* dest, const char* path) {
  const char* cut = strrchr(path, '/');
  if (cut == nullptr) cut = strrchr(path, '\\');
  if (cut == nullptr) cut = strrchr(path, ':');
  const char* name = cut != nullptr ? cut + 1 : path;
  size_t n = strlen(name);
  if (n > MAX_PATH - 1) n = MAX_PATH - 1;
  memcpy(dest, name, n);
  dest[n] = 0;
}
