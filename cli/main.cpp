// quillstave-convert: converts MIDI files and whole collections to format 0 from scripts, with the
// dialog's status lines.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/convert.h"
#include "engine/folders.h"
#include "engine/report.h"
#include "engine/runner.h"
#include "platform/files.h"
#include "platform/replace.h"

namespace {

constexpr const char* Program = "quillstave-convert";
constexpr const char* Version = "quillstave-convert " QS_VERSION;
constexpr const char* Usage =
    "usage: quillstave-convert [OPTION]... (-o DIR | --in-place) PATH...\n"
    "Converts MIDI files of format 0 or 1 (also inside RMID files) into format 0, merging their tracks.\n"
    "\n"
    "  -o, --output=DIR       write the converted files under DIR, created when missing: a file PATH\n"
    "                         as DIR/<its name>, the files of a folder PATH at their place in a copy\n"
    "                         of its tree; a file of DIR that is a source is never replaced\n"
    "      --in-place         replace each file with its converted form\n"
    "  -r, --resolution=N     convert at the supported resolution nearest to N (48, 72, 96, 120, 144,\n"
    "                         168, 192, 216, 240, 360, 384 or 480); without it every file keeps its own\n"
    "  -j, --jobs=N           convert up to N files at a time, at most one per processor (the default)\n"
    "  -n, --no-clobber       leave an output that already exists as it is, and count it as skipped\n"
    "                         (not with --in-place, where every output exists: it is its source)\n"
    "  -q, --quiet            print only the lines of files not converted, and the summary\n"
    "      --report=FILE      write to FILE (- : standard output, the lines then all go to standard\n"
    "                         error) a tab-separated report: a header row, then one row per file\n"
    "      --dry-run          convert nothing and make nothing: each file's line says what would be\n"
    "                         done, and the report tells what the conversion would do\n"
    "      --files-from=FILE  read more PATHs from FILE, one a line; - reads standard input\n"
    "  -0, --null             the PATHs of --files-from end with a NUL byte, as find -print0 writes them\n"
    "  -h, --help             show this text\n"
    "      --version          show the version\n"
    "\n"
    "A folder PATH stands for the songs in it and in its subfolders, taken in byte order: files whose\n"
    "names end in .mid, .midi, .kar, .smf or .rmi (in any case) or that begin as a song does. Hidden\n"
    "names, other files and links (to files or folders) are passed over. A PATH named on the\n"
    "command line or in --files-from is always taken.\n"
    "\n"
    "Each file gets one line as soon as it is done, in the order given: converted and skipped files on\n"
    "standard output, the others on standard error. A summary follows on standard error. No output is\n"
    "said to be converted before it is safely on disk, and no file of a run replaces another's output.\n"
    "\n"
    "Exit status: 0 when every file was converted or skipped, 1 when any was not (or the lines could\n"
    "not be written), 2 for a usage error.\n";

// The longest path a job may have: what the system can open.
constexpr size_t MaxCliPath = PATH_MAX;

// Options of the long form only.
enum LongOption { OptionInPlace = 1000, OptionFilesFrom, OptionVersion, OptionReport, OptionDryRun };

const struct option LongOptions[] = {
    {"output", required_argument, nullptr, 'o'},       {"in-place", no_argument, nullptr, OptionInPlace},
    {"resolution", required_argument, nullptr, 'r'},   {"jobs", required_argument, nullptr, 'j'},
    {"no-clobber", no_argument, nullptr, 'n'},         {"quiet", no_argument, nullptr, 'q'},
    {"files-from", required_argument, nullptr, OptionFilesFrom}, {"null", no_argument, nullptr, '0'},
    {"help", no_argument, nullptr, 'h'},               {"version", no_argument, nullptr, OptionVersion},
    {"report", required_argument, nullptr, OptionReport}, {"dry-run", no_argument, nullptr, OptionDryRun},
    {nullptr, 0, nullptr, 0},
};

// The run's options, and the jobs it hands as it finds them.
struct Run {
  std::string outputFolder;  // -o DIR, empty for --in-place
  bool inPlace;  // --in-place
  uint32_t target;  // resolution for -r, unused without it
  uint32_t flags;  // the conversion flags of every job
  int workers;  // -j: files converted at a time
  bool noClobber;  // -n
  bool quiet;  // -q
  bool dryRun;  // --dry-run: nothing is converted, no folder made
  FILE* report;  // --report's stream, or null without a report
  bool reportLost;  // a report row could not be written
  std::string paths;  // every PATH, of the command line and then of the lists, one after another
  std::vector<size_t> pathEnds;  // where each PATH ends in paths
  size_t nextPath;  // the next PATH to take
  FolderWalk* walk;  // the walk of the folder PATH being taken, or null
  std::string walkTop;  // that folder PATH as given
  std::string source, destination, beneath;  // the job being handed to the run, which copies them
  FileIdentity listed;  // with walked, the file the walk listed as its source
  bool walked;  // the job's source was found by a walk: it must still be the file listed
  ConversionReason line;  // with decided, the line the job gives in its place
  bool decided;  // the job is a line only
  std::set<std::string> folders;  // output folders already made
  std::set<std::string> swept;  // destination folders cleared of old temporaries
  FileIdentity outputId;  // the output folder's identity, never walked into
  bool outputKnown;  // outputId holds it
  size_t passedOver;  // entries walks passed over
  size_t converted, skipped, failed;  // outcomes so far
  bool linesLost;  // a line could not be written
};

int UsageError(const char* message) {
  fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", Program, message, Program);
  return 2;
}

// What is wrong with an option getopt_long refused: given is the argument it was in, option the
// value of the option when it is one of ours, else 0.
std::string OptionError(const char* given, int option) {
  char message[PATH_MAX + 64];
  const struct option* known = nullptr;
  for (const struct option* o = LongOptions; o->name != nullptr && option != 0; ++o)
    if (o->val == option) known = o;
  if (strncmp(given, "--", 2) == 0 && known != nullptr)
    snprintf(message, sizeof message, "--%s %s", known->name, known->has_arg == required_argument ? "needs a value" : "takes no value");
  else if (option == 'o' || option == 'r' || option == 'j') snprintf(message, sizeof message, "-%c needs a value", option);
  else if (option != 0 && option < OptionInPlace) snprintf(message, sizeof message, "unknown option -%c", option);
  else snprintf(message, sizeof message, "unknown option %s", given);
  return message;
}

// A whole number of 1 or more that fits an int32_t, and nothing else in the text.
bool ParsePositive(const char* text, int32_t* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (*end != 0 || errno == ERANGE || v < 1 || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// Whether a folder PATH is the output folder itself: its songs would be their own destinations.
bool IsOutputFolder(const Run* run, const char* path) {
  FileIdentity id;
  const DWORD attributes = GetFileAttributesA(path);
  return run->outputKnown && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         GetFileIdentityA(path, &id) != FALSE && id.device == run->outputId.device && id.inode == run->outputId.inode;
}

// Clears the temporaries that killed runs left in a folder the jobs write to, before its first job
// (also where no job comes to replace anything: every output skipped), so that a rerun leaves a clean tree.
void SweepDestinationFolder(Run* run) {
  const size_t cut = run->destination.find_last_of('/');
  const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : run->destination.substr(0, cut);
  if (run->swept.insert(folder).second) SweepTemporaries(folder.c_str(), run->beneath.c_str());
}

// Makes a folder and every missing level above it; false when it is not a folder afterwards. Below
// DIR, nothing is made or passed through a link. A dry run makes none.
bool MakeFolderTree(Run* run, const std::string& folder) {
  if (run->dryRun || folder.empty() || run->folders.count(folder) != 0) return true;
  const std::string& top = run->outputFolder;
  if (!run->inPlace && folder.size() > top.size() && folder.compare(0, top.size(), top) == 0 &&
      (top.back() == '/' || folder[top.size()] == '/')) {
    const bool made = MakeFoldersBeneath(top.c_str(), folder.c_str()) != FALSE;
    if (made) run->folders.insert(folder);
    return made;
  }
  const DWORD found = GetFileAttributesA(folder.c_str());
  if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    run->folders.insert(folder);
    return true;
  }
  const size_t cut = folder.find_last_of('/');
  if (cut != std::string::npos && cut > 0) MakeFolderTree(run, folder.substr(0, cut));
  CreateDirectoryA(folder.c_str(), nullptr);
  const DWORD attributes = GetFileAttributesA(folder.c_str());
  const bool made = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (made) run->folders.insert(folder);
  return made;
}

std::string Joined(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The folder a destination must stay below: DIR, or an in-place target's own folder.
std::string BeneathOf(const Run* run, const std::string& destination) {
  if (!run->inPlace) return run->outputFolder;
  const size_t cut = destination.find_last_of('/');
  return cut == std::string::npos ? "." : cut == 0 ? "/" : destination.substr(0, cut);
}

// Makes the job to hand next.
void SetJob(Run* run, const std::string& source, const std::string& destination, const FileIdentity* listed = nullptr) {
  run->source = source;
  run->destination = destination;
  run->beneath = BeneathOf(run, destination);
  run->walked = listed != nullptr;
  if (listed != nullptr) run->listed = *listed;
  run->decided = false;
}

// A job that is a line only: what the walk found instead of a file.
void SetLine(Run* run, const std::string& path, ConversionReason reason) {
  SetJob(run, path, path);
  run->line = reason;
  run->decided = true;
}

// Makes the job of what a folder PATH's walk met: a file, with its place under the output folder,
// or a line; false for what is passed over.
bool SetFound(Run* run, const WalkStep* step) {
  const std::string path = step->path;
  switch (step->what) {
    case WalkFind::PassedOver: ++run->passedOver; return false;
    case WalkFind::Unlisted: SetLine(run, path, ConversionReason::Unreadable); return true;
    case WalkFind::TooLong: SetLine(run, path, ConversionReason::PathTooLong); return true;
    case WalkFind::File: break;
  }
  if (run->inPlace) return SetJob(run, path, path, &step->id), true;
  // The tree is mirrored: top/a/b.mid goes to DIR/a/b.mid.
  const std::string& top = run->walkTop;
  const std::string relative = path.substr(top.size() + (top.back() == '/' ? 0 : 1));
  const std::string destination = Joined(run->outputFolder, relative);
  if (destination.size() >= MaxCliPath) return SetLine(run, path, ConversionReason::PathTooLong), true;
  const size_t cut = destination.find_last_of('/');
  MakeFolderTree(run, cut == std::string::npos ? std::string() : destination.substr(0, cut));
  SetJob(run, path, destination, &step->id);
  return true;
}

// Makes the next job of the PATHs: a file PATH's, or the next of a folder PATH's walk; false when none is left.
bool SetNextJob(Run* run) {
  for (;;) {
    WalkStep step;
    if (run->walk != nullptr) {
      if (NextWalkStep(run->walk, &step)) {
        if (SetFound(run, &step)) return true;
        continue;
      }
      EndWalk(run->walk);
      run->walk = nullptr;
    }
    if (run->nextPath == run->pathEnds.size()) return false;
    const size_t start = run->nextPath == 0 ? 0 : run->pathEnds[run->nextPath - 1];
    const std::string path = run->paths.substr(start, run->pathEnds[run->nextPath] - start);
    ++run->nextPath;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      run->walkTop = path;
      run->walk = StartWalk(path.c_str(), 1, MaxCliPath, WalkSongsOnly, run->outputKnown ? &run->outputId : nullptr);
      continue;
    }
    const size_t cut = path.find_last_of('/');
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    SetJob(run, path, run->inPlace ? path : Joined(run->outputFolder, name));
    return true;
  }
}

// Hands the run its next job, found as it is asked for, so that conversions start at once and the
// jobs are not all held.
int HandJob(void* context, RunJob* job) {
  Run* run = static_cast<Run*>(context);
  if (!SetNextJob(run)) return 0;
  if (!run->decided && !run->dryRun) SweepDestinationFolder(run);
  const ConversionOutcome line = {ConversionResult::Refused, run->line, run->source.c_str()};
  *job = RunJob{run->source.c_str(), run->destination.c_str(), run->beneath.c_str(), line, run->decided,
                run->walked ? &run->listed : nullptr};
  return 1;
}

// Takes a PATH to convert, in order.
void AddPath(Run* run, const std::string& path) {
  run->paths += path;
  run->pathEnds.push_back(run->paths.size());
}

// Reads the PATHs of a list, one a line or, with nul, one per NUL-ended piece; false when it cannot be read.
bool AddListedPaths(Run* run, const char* list, bool nul) {
  FILE* in = strcmp(list, "-") == 0 ? stdin : fopen(list, "rb");
  if (in == nullptr) return false;
  std::string path;
  const int end = nul ? 0 : '\n';
  for (int c; (c = getc(in)) != EOF;) {
    if (c != end) {
      path += static_cast<char>(c);
      continue;
    }
    if (!path.empty()) AddPath(run, path);
    path.clear();
  }
  const bool ok = !ferror(in);
  if (!path.empty()) AddPath(run, path);
  if (in != stdin) fclose(in);
  return ok;
}

void Print(Run* run, FILE* stream, const ConversionOutcome& outcome) {
  char line[3 * MaxCliPath + 512];  // a line names up to three paths
  FormatStatusLineWithPath(line, sizeof line, &outcome);
  if (fputs(line, stream) < 0 || fputc('\n', stream) < 0 || fflush(stream) != 0) run->linesLost = true;
}

// A report row: the source, the result, and the figures of a song that was read and not refused.
void PrintRow(void* context, size_t, const char* source, const ConversionOutcome* outcome, const SongFigures* figures) {
  Run* run = static_cast<Run*>(context);
  char path[MaxCliPath * 4 + 16], fields[512];
  EscapeForLine(path, sizeof path, source);
  FormatReportFields(fields, sizeof fields, figures->taken && outcome->result != ConversionResult::Refused ? figures : nullptr);
  if (fprintf(run->report, "%s\t%s\t%s\n", path, ResultWordOf(outcome->result), fields) < 0) run->reportLost = true;
}

// Each outcome as it is final, in job order.
void Report(void* context, size_t, const ConversionOutcome* outcome) {
  Run* run = static_cast<Run*>(context);
  switch (outcome->result) {
    case ConversionResult::Converted: ++run->converted; break;
    case ConversionResult::Skipped: ++run->skipped; break;
    default: ++run->failed; break;
  }
  const bool ok = outcome->result == ConversionResult::Converted || outcome->result == ConversionResult::Skipped;
  if (ok && run->quiet) return;
  // A report on standard output has it to itself.
  Print(run, ok && run->report != stdout ? stdout : stderr, *outcome);
}

// Hands the jobs to the run as they are found; it claims, converts and commits, and the lines come through Report.
void ConvertAll(Run* run) {
  const RunOptions options = {run->target, run->flags, run->workers, Report, run, run->report != nullptr ? PrintRow : nullptr};
  RunConversionStream(HandJob, run, &options);
}

// What the command line asked for besides the run's own options.
struct Request {
  bool outputGiven = false;  // -o was given
  bool nul = false;  // -0
  int32_t requested = 0;  // -r's value
  bool resolutionGiven = false;  // -r was given
  std::vector<const char*> lists;  // --files-from lists, in order
  const char* reportPath = nullptr;  // --report's file, or null
  int first = 0;  // the first PATH of argv
};

// A run with the defaults: every file keeps its resolution, on as many files at once as processors.
void StartRun(Run* run) {
  run->inPlace = false;
  run->target = 0;
  run->flags = KeepSourceResolution;
  run->workers = GetActiveProcessorCount();
  run->noClobber = false;
  run->quiet = false;
  run->dryRun = false;
  run->report = nullptr;
  run->reportLost = false;
  run->outputKnown = false;
  run->passedOver = run->converted = run->skipped = run->failed = 0;
  run->nextPath = 0;
  run->walk = nullptr;
  run->walked = run->decided = false;
  run->line = ConversionReason::NotFound;
  run->linesLost = false;
}

// Whether the program ends before any run: a usage error, --help or --version. Reads the options
// into run and request; *status is the exit status when it ends.
bool EndsAtOptions(int argc, char** argv, Run* run, Request* request, int* status) {
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "o:r:j:nq0h", LongOptions, nullptr)) != -1;) {
    switch (c) {
      case 'o':
        if (optarg[0] == 0) return *status = UsageError("-o needs a folder"), true;
        run->outputFolder = optarg;
        request->outputGiven = true;
        break;
      case OptionInPlace: run->inPlace = true; break;
      case 'r':
        if (!ParsePositive(optarg, &request->requested)) return *status = UsageError("-r needs a whole number of 1 or more"), true;
        request->resolutionGiven = true;
        break;
      case 'j': {
        int32_t workers = 0;
        if (!ParsePositive(optarg, &workers)) return *status = UsageError("-j needs a count of 1 or more"), true;
        run->workers = std::min(workers, 256);
        break;
      }
      case 'n': run->noClobber = true; break;
      case 'q': run->quiet = true; break;
      case '0': request->nul = true; break;
      case OptionFilesFrom: request->lists.push_back(optarg); break;
      case OptionReport:
        if (optarg[0] == 0) return *status = UsageError("--report needs a file, or - for standard output"), true;
        request->reportPath = optarg;
        break;
      case OptionDryRun: run->dryRun = true; break;
      case 'h': fputs(Usage, stdout); return *status = fflush(stdout) == 0 ? 0 : 1, true;
      case OptionVersion: puts(Version); return *status = fflush(stdout) == 0 ? 0 : 1, true;
      default: return *status = UsageError(OptionError(argv[optind - 1], optopt).c_str()), true;
    }
  }
  request->first = optind;
  return false;
}

// What is wrong with the options taken together, or null when nothing is.
const char* UsageProblem(const Run* run, const Request* request, int argc) {
  if (run->inPlace && request->outputGiven) return "give either -o DIR or --in-place, not both";
  // In place every output exists already, being its source: -n would skip every file.
  if (run->inPlace && run->noClobber) return "-n can not be used with --in-place: every file is its own output";
  if (!run->inPlace && !request->outputGiven) return "nothing converted: give -o DIR to write copies, or --in-place to replace the files";
  if (request->first >= argc && request->lists.empty()) return "no files given";
  return nullptr;
}

// Whether -o names an existing file rather than a folder.
bool IsOutputAFile(const Run* run) {
  const DWORD attributes = GetFileAttributesA(run->outputFolder.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Checks and makes the -o folder; false with *status when the program ends.
bool PrepareOutputFolder(Run* run, const Request* request, int argc, char** argv, int* status) {
  if (IsOutputAFile(run)) return *status = UsageError(("-o " + run->outputFolder + " is a file, not a folder").c_str()), false;
  run->outputKnown = GetFileIdentityA(run->outputFolder.c_str(), &run->outputId) != FALSE;
  for (int i = request->first; i < argc; ++i)
    if (IsOutputFolder(run, argv[i]))
      return *status = UsageError(("-o " + run->outputFolder + ": the folder " + argv[i] + " would be its own destination").c_str()), false;
  if (!MakeFolderTree(run, run->outputFolder)) {
    fprintf(stderr, "%s: the folder %s can not be made\n", Program, run->outputFolder.c_str());
    return *status = 1, false;
  }
  run->outputKnown = GetFileIdentityA(run->outputFolder.c_str(), &run->outputId) != FALSE;
  run->flags |= ReplaceRefuseSource;
  return true;
}

// The conversion flags and the target the options ask for; a resolution not supported is told.
void SetConversion(Run* run, const Request* request) {
  if (request->resolutionGiven) {
    run->target = static_cast<uint32_t>(SnapResolution(request->requested));
    run->flags &= ~static_cast<uint32_t>(KeepSourceResolution);
    if (static_cast<int64_t>(run->target) != request->requested)
      fprintf(stderr, "-r %d: using %u, the nearest supported resolution\n", request->requested, run->target);
  }
  if (run->noClobber) run->flags |= ReplaceNewOnly;
  if (run->dryRun) run->flags |= DryRun;
}

// Opens the report and writes its header; false when it cannot be opened.
bool OpenReport(Run* run, const char* path) {
  run->report = strcmp(path, "-") == 0 ? stdout : fopen(path, "w");
  if (run->report == nullptr) {
    fprintf(stderr, "%s: the report %s can not be written\n", Program, path);
    return false;
  }
  if (fprintf(run->report, "%s\n", ReportHeader) < 0) run->reportLost = true;
  return true;
}

// Takes every PATH and the PATHs of every list; false when a list cannot be read.
bool ListJobs(Run* run, const Request* request, int argc, char** argv) {
  for (int i = request->first; i < argc; ++i) AddPath(run, argv[i]);
  for (const char* list : request->lists) {
    if (!AddListedPaths(run, list, request->nul)) {
      fprintf(stderr, "%s: the list %s can not be read\n", Program, list);
      return false;
    }
  }
  return true;
}

// The summary, and the exit status: 1 when a file was not converted or a line or row was lost.
int Finish(Run* run) {
  fprintf(stderr, "%s: %zu %s, %zu not converted, %zu skipped, %zu passed over\n", Program, run->converted,
          run->dryRun ? "would be converted" : "converted", run->failed, run->skipped, run->passedOver);
  if (run->report != nullptr && (fflush(run->report) != 0 || (run->report != stdout && fclose(run->report) != 0))) run->reportLost = true;
  if (run->reportLost) {
    fprintf(stderr, "%s: the report could not all be written\n", Program);
    return 1;
  }
  if (run->linesLost || fflush(stdout) != 0) {
    fprintf(stderr, "%s: the lines could not all be written\n", Program);
    return 1;
  }
  return run->failed > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (| head) makes the lines fail, not the run: the rest is still converted.
  signal(SIGPIPE, SIG_IGN);
  Run run;
  StartRun(&run);
  Request request;
  int status = 0;
  if (EndsAtOptions(argc, argv, &run, &request, &status)) return status;
  if (const char* problem = UsageProblem(&run, &request, argc)) return UsageError(problem);
  if (request.outputGiven && !PrepareOutputFolder(&run, &request, argc, argv, &status)) return status;
  SetConversion(&run, &request);
  if (request.reportPath != nullptr && !OpenReport(&run, request.reportPath)) return 1;
  if (!ListJobs(&run, &request, argc, argv)) return 1;
  ConvertAll(&run);
  return Finish(&run);
}
