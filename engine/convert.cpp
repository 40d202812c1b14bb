// Converting one file.
#include "engine/convert.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/merge.h"
#include "engine/report.h"
#include "engine/workers.h"
#include "platform/files.h"
#include "platform/replace.h"
#include "smf/midifile.h"

namespace {

// The status lines, by reason; each "%s" stands for a path (the dialog shows its file name).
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
    "Error: %s can not be written to. The disk is full: please make room on it and try again.",
    "Error: %s can not be opened while so many files are open. Please try again with fewer at once.",
    "Error: %s was converted, but its folder could not be saved to the disk, so it may not last a power cut.",
    "Error: %s was saved while it was converted, and the save could not be put back: it is kept as %s.",
    "Error: %s was not converted. Its destination %s is written by %s earlier in this run.",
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
    case MidiOpenError::TooManyFiles: return ConversionReason::TooManyFiles;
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

// The line of an output that could not be begun, written or put in place for this reason.
ConversionOutcome WriteFailure(DWORD error, const char* destination, const char* source) {
  switch (error) {
    case ERROR_FILE_EXISTS: return Skipped(destination);
    case ERROR_FILE_CHANGED: return NotWritten(ConversionReason::Changed, destination);
    case ERROR_NOT_ENOUGH_MEMORY: return NotWritten(ConversionReason::NoMemory, source);
    case ERROR_FILE_TOO_LARGE: return NotWritten(ConversionReason::TooLarge, source);
    case ERROR_SHARING_VIOLATION: return NotWritten(ConversionReason::Locked, destination);
    case ERROR_DISK_FULL: return NotWritten(ConversionReason::DiskFull, destination);
    case ERROR_TOO_MANY_OPEN_FILES: return NotWritten(ConversionReason::TooManyFiles, destination);
    case ERROR_NOT_DURABLE: return NotWritten(ConversionReason::NotDurable, destination);
    default: return NotWritten(ConversionReason::CannotWrite, destination);
  }
}

// Whether the source is no longer the file that was read: another file in its place, or the same
// file grown, shrunk or written (its times moved) while it was converted.
bool WasSourceChanged(const char* source, const FileStamp* read) {
  FileStamp now;
  if (!GetFileStampA(source, &now)) return true;
  return now.device != read->device || now.inode != read->inode || now.size != read->size || now.modified != read->modified ||
         now.changed != read->changed;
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

// The most paths a line names.
constexpr int MostShown = 3;

// Copies format into out with the names in place of its "%s", in order.
void FormatLine(char* out, size_t size, const char* format, const char* const* shown) {
  if (size == 0) return;
  size_t n = 0;
  for (int i = 0;; ++i) {
    const char* mark = i < MostShown ? strstr(format, "%s") : nullptr;
    const size_t piece = mark != nullptr ? static_cast<size_t>(mark - format) : strlen(format);
    const size_t room = size - 1 - n;
    const size_t take = piece < room ? piece : room;
    memcpy(out + n, format, take);
    n += take;
    if (mark == nullptr) break;
    const char* name = shown[i] != nullptr ? shown[i] : "";
    AppendEscaped(out, size, &n, name, strlen(name));
    format = mark + 2;
  }
  out[n] = 0;
}

// The paths an outcome's line names, in its order.
void PathsOf(const ConversionOutcome* outcome, const char** paths) {
  paths[0] = outcome->path;
  paths[1] = outcome->more[0];
  paths[2] = outcome->more[1];
}

// The merge, and beside it (on a free worker, else after it) the report's measure of the song.
struct MergeBeside {
  MidiFile* in;  // the source, whose tracks the merge moves
  MidiFile* out;  // the output
  uint32_t resolution;  // the output's
  const MidiFile* view;  // the source as the measure reads it: the tracks' records as they were before the merge
  SongFigures* figures;  // the measure's figures
  MergeResult merged;  // what came of the merge
};

void MergeOrMeasure(void* context, int index) {
  MergeBeside* w = static_cast<MergeBeside*>(context);
  if (index == 0) w->merged = MergeIntoTrack(w->in, w->out, w->resolution);
  else MeasureConversion(w->view, w->resolution, w->figures);
}

// Merges in into out and measures it for the report; what the merge gives decides the outcome.
MergeResult MergeAndMeasure(MidiFile* in, MidiFile* out, uint32_t resolution, SongFigures* figures) {
  const size_t tracks = static_cast<size_t>(in->trackSlots > 0 ? in->trackSlots : 1);
  MidiTrack* before = static_cast<MidiTrack*>(malloc(tracks * sizeof(MidiTrack)));
  if (before == nullptr) return MergeIntoTrack(in, out, resolution);  // no figures: their fields stay empty
  if (in->trackSlots > 0) memcpy(before, in->tracks, static_cast<size_t>(in->trackSlots) * sizeof(MidiTrack));
  MidiFile view = *in;
  view.tracks = before;
  MergeBeside w = {in, out, resolution, &view, figures, MergeResult::Done};
  RunTasks(2, MergeOrMeasure, &w);
  free(before);
  return w.merged;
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
  if ((flags & DryRun) != 0) {
    const ConversionOutcome measured = Measured(in, resolution, figures, source);
    FreeMidiFile(in);
    return measured.reason != ConversionReason::Converted ? measured : WouldConvert(source);
  }
  // The same path replaces the source: it is held now and must still be the file read when replaced.
  unsigned replaceFlags = flags & (ReplaceNewOnly | ReplaceRefuseSource);
  if (!refuseSource && SamePath(destination, source)) replaceFlags |= ReplaceTargetIsSource;
  MidiFile* out = CreateMidiFileFrom(destination, static_cast<uint16_t>(resolution), 0, &in->source.stamp, replaceFlags,
                                    beneath != nullptr && beneath[0] != 0 ? beneath : nullptr);
  if (out == nullptr) {
    const DWORD error = GetLastError();
    FreeMidiFile(in);
    // Beginning the output reads, writes and names nothing but the temporary: memory and size are not its reasons.
    const bool ownReason = error != ERROR_NOT_ENOUGH_MEMORY && error != ERROR_FILE_TOO_LARGE && error != ERROR_NOT_DURABLE;
    return ownReason ? WriteFailure(error, destination, source) : NotWritten(ConversionReason::CannotWrite, destination);
  }
  if (in->wrapped) KeepWrapperOf(out, in);
  StreamTrack(out, 0);
  const MergeResult merged = figures != nullptr ? MergeAndMeasure(in, out, resolution, figures) : MergeIntoTrack(in, out, resolution);
  ConversionOutcome outcome = Converted(source);
  if (merged == MergeResult::TimeRange) outcome = Refused(ConversionReason::TimeRange, source);
  else if (merged == MergeResult::Changed) outcome = NotWritten(ConversionReason::Changed, source);
  else if (merged == MergeResult::NoMemory) outcome = NotWritten(ConversionReason::NoMemory, source);
  else if (merged == MergeResult::WriteFailed || !FinishMidiFile(out)) outcome = WriteFailure(out->failure, destination, source);
  // In place the commit checks the held target; into another file the source is looked at again here.
  else if ((replaceFlags & ReplaceTargetIsSource) == 0 && WasSourceChanged(source, &in->source.stamp))
    outcome = NotWritten(ConversionReason::Changed, source);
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
  if (CommitReplaceFile(&replace)) return outcome;
  // A save kept aside is named by the line, which outlives this call.
  thread_local char kept[PATH_MAX];
  const DWORD error = GetLastError();
  KeptPathOf(kept, sizeof kept, destination, replace.keptName);
  return OutcomeOfCommit(error, destination, source, kept);
}

void KeptPathOf(char* out, size_t size, const char* destination, const char* name) {
  const char* cut = strrchr(destination, '/');
  const int folder = cut != nullptr ? static_cast<int>(cut - destination) + 1 : 0;
  snprintf(out, size, "%.*s%s", folder, destination, name);
}

ConversionOutcome ConvertFile(const char* destination, const char* source, uint32_t target, uint32_t flags) {
  return ConvertFileHeld(destination, source, target, flags, nullptr);
}

ConversionOutcome OutcomeOfCommit(DWORD error, const char* destination, const char* source, const char* kept) {
  if (error == ERROR_SUCCESS) return Converted(source);
  if (error == ERROR_SAVE_KEPT) {
    ConversionOutcome outcome = NotWritten(ConversionReason::SaveKept, destination);
    outcome.more[0] = kept != nullptr ? kept : "";
    return outcome;
  }
  return WriteFailure(error, destination, source);
}

const char* MessageOf(ConversionReason reason) { return Messages[static_cast<int>(reason)]; }

const char* ResultWordOf(ConversionResult result) { return ResultWords[static_cast<int>(result)]; }

void FormatStatusLine(char* out, size_t size, const ConversionOutcome* outcome) {
  const char* paths[MostShown];
  PathsOf(outcome, paths);
  char names[MostShown][MAX_PATH];
  const char* shown[MostShown];
  for (int i = 0; i < MostShown; ++i) {
    FileNameFromPath(names[i], paths[i] != nullptr ? paths[i] : "");
    shown[i] = names[i];
  }
  FormatLine(out, size, MessageOf(outcome->reason), shown);
}

void EscapeForLine(char* out, size_t size, const char* text) {
  const char* shown[MostShown] = {text != nullptr ? text : "", nullptr, nullptr};
  FormatLine(out, size, "%s", shown);
}

void FormatStatusLineWithPath(char* out, size_t size, const ConversionOutcome* outcome) {
  const char* paths[MostShown];
  PathsOf(outcome, paths);
  FormatLine(out, size, MessageOf(outcome->reason), paths);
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
