// Converting one file.
#include "engine/convert.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/merge.h"
#include "platform/files.h"
#include "platform/replace.h"
#include "smf/midifile.h"

namespace {

// A refusal or failure, or a conversion waiting to be put in place.
ConversionOutcome Refused(const char* message, const char* path) { return {ConversionResult::Refused, message, path}; }
ConversionOutcome NotWritten(const char* message, const char* path) { return {ConversionResult::NotWritten, message, path}; }

const char* OpenErrorMessage(MidiOpenError error) {
  switch (error) {
    case MidiOpenError::Incomplete: return MsgIncomplete;
    case MidiOpenError::NotMidi: return MsgNotMidi;
    case MidiOpenError::Unreadable: return MsgUnreadable;
    case MidiOpenError::Locked: return MsgLocked;
    case MidiOpenError::NoMemory: return MsgNoMemory;
    case MidiOpenError::TooLarge: return MsgTooLarge;
    case MidiOpenError::Changed: return MsgChanged;
    default: return MsgNotFound;
  }
}

// The line of a source that cannot be converted at all, or null when it can.
const char* RefusalOf(const MidiFile* in, uint32_t flags) {
  if (in->format > 1) return MsgFormat2;
  if (in->division == 0) return MsgNoDivision;
  if ((in->division & 0x8000) != 0 && (flags & KeepSourceResolution) == 0) return MsgTimeCode;
  return nullptr;
}

// The line of an output that could not be written for this reason.
ConversionOutcome WriteFailure(DWORD error, const char* destination, const char* source) {
  if (error == ERROR_FILE_CHANGED) return NotWritten(MsgChanged, destination);
  if (error == ERROR_NOT_ENOUGH_MEMORY) return NotWritten(MsgNoMemory, source);
  if (error == ERROR_FILE_TOO_LARGE) return NotWritten(MsgTooLarge, source);
  return NotWritten(MsgCannotWrite, destination);
}

bool SamePath(const char* a, const char* b) { return strcmp(a, b) == 0; }

// Escapes what would break a line: control characters become \n, \t, \r or \xHH.
void AppendEscaped(char* out, size_t size, size_t* n, const char* text, size_t count) {
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < count && *n + 1 < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char escaped[5];
    size_t k = 0;
    if (c == '\n' || c == '\t' || c == '\r') {
      escaped[k++] = '\\';
      escaped[k++] = c == '\n' ? 'n' : c == '\t' ? 't' : 'r';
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
                                  HeldOutput* held) {
  if ((flags & RefuseToReplaceSource) != 0 && SamePath(destination, source)) return NotWritten(MsgCannotWrite, destination);
  MidiOpenError openError = MidiOpenError::None;
  MidiFile* in = OpenMidiFile(source, &openError);
  if (in == nullptr) return Refused(OpenErrorMessage(openError), source);
  if (const char* refusal = RefusalOf(in, flags)) {
    FreeMidiFile(in);
    return Refused(refusal, source);
  }
  const uint32_t resolution = (flags & KeepSourceResolution) != 0 ? in->division : target;
  // The same path replaces the source: it is held now and must still be the file read when replaced.
  unsigned replaceFlags = (flags & NoClobber) != 0 ? unsigned{ReplaceNewOnly} : 0u;
  if ((flags & RefuseToReplaceSource) != 0) replaceFlags |= ReplaceRefuseSource;
  else if (SamePath(destination, source)) replaceFlags |= ReplaceTargetIsSource;
  MidiFile* out = CreateMidiFileFrom(destination, static_cast<uint16_t>(resolution), 0, &in->source.stamp, replaceFlags);
  if (out == nullptr) {
    const DWORD error = GetLastError();
    FreeMidiFile(in);
    if (error == ERROR_FILE_EXISTS) return {ConversionResult::Skipped, MsgSkipped, destination};
    return error == ERROR_FILE_CHANGED ? NotWritten(MsgChanged, destination) : NotWritten(MsgCannotWrite, destination);
  }
  if (in->wrapped) KeepWrapperOf(out, in);
  StreamTrack(out, 0);
  const MergeResult merged = MergeIntoTrack(in, out, resolution);
  ConversionOutcome outcome{ConversionResult::Converted, MsgSuccess, source};
  if (merged == MergeResult::TimeRange) outcome = Refused(MsgTimeRange, source);
  else if (merged == MergeResult::Changed) outcome = NotWritten(MsgChanged, source);
  else if (merged == MergeResult::NoMemory) outcome = NotWritten(MsgNoMemory, source);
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
  if (!detached) return NotWritten(MsgCannotWrite, destination);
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
  if (error == ERROR_SUCCESS) return {ConversionResult::Converted, MsgSuccess, source};
  if (error == ERROR_FILE_EXISTS) return {ConversionResult::Skipped, MsgSkipped, destination};
  return WriteFailure(error, destination, source);
}

void FormatStatusLine(char* out, size_t size, const char* format, const char* path) {
  char name[MAX_PATH];
  FileNameFromPath(name, path != nullptr ? path : "");
  FormatLine(out, size, format, name);
}

void FormatStatusLineWithPath(char* out, size_t size, const char* format, const char* path) {
  FormatLine(out, size, format, path != nullptr ? path : "");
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
