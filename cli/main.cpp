// quillstave-convert: converts MIDI files to format 0 from scripts, with the dialog's status lines.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/convert.h"
#include "engine/folders.h"
#include "platform/files.h"

namespace {

constexpr const char* Usage =
    "usage: quillstave-convert [-r N] (-o DIR | --in-place) PATH...\n"
    "Converts MIDI files of format 0 or 1 into format 0, merging their tracks.\n"
    "\n"
    "  -o DIR      write each converted file as DIR/<its file name>; DIR is created when missing\n"
    "  --in-place  replace each file with its converted form\n"
    "  -r N        convert at the supported resolution nearest to N (48 to 480);\n"
    "              without it every file keeps its own resolution\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "\n"
    "A PATH that is a folder stands for every file in it and in its subfolders.\n"
    "Exit status: 0 when every file was converted, 1 when any was not, 2 for a usage error.\n";

constexpr size_t MaxCliPath = 4096;

// The run's parameters and its outcome.
struct Run {
  const char* outputFolder;  // -o DIR, or null for --in-place
  uint32_t target;  // resolution for -r, unused without it
  uint32_t flags;  // ConversionFlags of every conversion
  HWND status;  // the status list the lines are collected in
  int failures;  // files that were not converted
};

int UsageError(const char* message) {
  fprintf(stderr, "quillstave-convert: %s\n%s", message, Usage);
  return 2;
}

bool ParseResolution(const char* text, int32_t* value) {
  if (text == nullptr || *text == 0) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (*end != 0) return false;
  if (errno == ERANGE || v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *value = static_cast<int32_t>(v);
  return true;
}

// Creates a folder with all its missing levels.
void CreateFolderTree(const char* folder) {
  char path[MaxCliPath];
  size_t n = strlen(folder);
  if (n >= sizeof path) return;
  memcpy(path, folder, n + 1);
  for (size_t i = 1; i <= n; ++i) {
    if (path[i] != '/' && path[i] != 0) continue;
    char keep = path[i];
    path[i] = 0;
    if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) CreateDirectoryA(path, nullptr);
    path[i] = keep;
  }
}

void ConvertOne(void* context, const char* source) {
  Run* run = static_cast<Run*>(context);
  char destination[MaxCliPath * 2];
  const char* cut = strrchr(source, '/');
  const char* name = cut != nullptr ? cut + 1 : source;
  if (run->outputFolder == nullptr) {
    snprintf(destination, sizeof destination, "%s", source);
  } else {
    size_t n = strlen(run->outputFolder);
    const char* separator = n > 0 && run->outputFolder[n - 1] == '/' ? "" : "/";
    snprintf(destination, sizeof destination, "%s%s%s", run->outputFolder, separator, name);
  }
  int converted = 0;
  ConvertMidiFile(destination, source, run->target, run->flags, run->status, &converted);
  if (!converted) ++run->failures;
  LRESULT count = SendMessageA(run->status, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    char line[600];
    if (SendMessageA(run->status, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0) >= static_cast<LRESULT>(sizeof line)) continue;
    SendMessageA(run->status, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(line));
    printf("%s\n", line);
  }
  fflush(stdout);
  SendMessageA(run->status, LB_RESETCONTENT, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  Run run{nullptr, 0, KeepSourceResolution | ReportToListBox, nullptr, 0};
  bool inPlace = false;
  // Options may stand anywhere before "--"; everything after it is a path, even when it starts with "-".
  std::vector<const char*> paths;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (optionsEnded || a[0] != '-' || a[1] == 0) {
      paths.push_back(a);
    } else if (strcmp(a, "--") == 0) {
      optionsEnded = true;
    } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      fputs(Usage, stdout);
      return 0;
    } else if (strcmp(a, "--version") == 0) {
      puts("quillstave-convert 1.00");
      return 0;
    } else if (strcmp(a, "--in-place") == 0) {
      inPlace = true;
    } else if (strcmp(a, "-o") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == 0) return UsageError("-o needs a folder");
      run.outputFolder = argv[++i];
    } else if (strcmp(a, "-r") == 0) {
      int32_t requested = 0;
      if (i + 1 >= argc || !ParseResolution(argv[++i], &requested)) return UsageError("-r needs a whole number");
      run.target = static_cast<uint32_t>(SnapResolution(requested));
      run.flags = ReportToListBox;
    } else {
      fprintf(stderr, "quillstave-convert: unknown option %s\n", a);
      return UsageError("see the usage below");
    }
  }
  if (inPlace && run.outputFolder != nullptr) return UsageError("give either -o DIR or --in-place, not both");
  if (!inPlace && run.outputFolder == nullptr)
    return UsageError("nothing converted: give -o DIR to write copies, or --in-place to replace the files");
  if (paths.empty()) return UsageError("no files given");

  if (run.outputFolder != nullptr) CreateFolderTree(run.outputFolder);
  run.status = CreateListBox(nullptr, 0, 0);
  for (const char* path : paths) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      WalkFolder(path, 1, MaxCliPath, ConvertOne, &run);
    } else {
      ConvertOne(&run, path);
    }
  }
  DestroyWindow(run.status);
  return run.failures == 0 ? 0 : 1;
}
