// quillstave-convert: converts MIDI files to format 0 from scripts, with the dialog's status lines.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/convert.h"
#include "engine/folders.h"
#include "platform/files.h"

namespace {

constexpr const char* Usage =
    "usage: quillstave-convert [-r N] [-j N] (-o DIR | --in-place) PATH...\n"
    "Converts MIDI files of format 0 or 1 into format 0, merging their tracks.\n"
    "\n"
    "  -o DIR      write each converted file as DIR/<its file name>; DIR is created when missing\n"
    "  --in-place  replace each file with its converted form\n"
    "  -r N        convert at the supported resolution nearest to N (48 to 480);\n"
    "              without it every file keeps its own resolution\n"
    "  -j N        convert N files at a time (default 1); lines still come in the order given\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "\n"
    "A PATH that is a folder stands for every file in it and in its subfolders.\n"
    "Exit status: 0 when every file was converted, 1 when any was not, 2 for a usage error.\n";

constexpr size_t MaxCliPath = 4096;

// One file to convert and what came of it.
struct Job {
  std::string source;  // the file to convert
  std::string destination;  // where its result goes
  std::string line;  // its status line, once converted
  bool converted;  // whether the output was written
  bool done;  // the line is ready
  int next;  // the next job writing the same destination, or -1
};

// The run's parameters and its jobs.
struct Run {
  const char* outputFolder;  // -o DIR, or null for --in-place
  uint32_t target;  // resolution for -r, unused without it
  uint32_t flags;  // ConversionFlags of every conversion
  int workers;  // -j: files converted at a time
  std::vector<Job> jobs;  // in the order given
  std::mutex lock;  // guards the jobs' done flags
  std::condition_variable finished;  // the job to print next is done
  size_t printing;  // index of the job the printer waits for
};

int UsageError(const char* message) {
  fprintf(stderr, "quillstave-convert: %s\n%s", message, Usage);
  return 2;
}

bool ParseNumber(const char* text, int32_t* value) {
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

void AddJob(void* context, const char* source) {
  Run* run = static_cast<Run*>(context);
  const char* cut = strrchr(source, '/');
  const char* name = cut != nullptr ? cut + 1 : source;
  std::string destination = source;
  if (run->outputFolder != nullptr) {
    size_t n = strlen(run->outputFolder);
    destination = std::string(run->outputFolder) + (n > 0 && run->outputFolder[n - 1] == '/' ? "" : "/") + name;
  }
  run->jobs.push_back({source, destination, {}, false, false, -1});
}

// The file a destination names, however it is spelled, so that jobs writing one file keep their order.
// Under -o every destination is the folder and a file name, so the text itself tells them apart.
std::string DestinationKey(const Run* run, const std::string& destination) {
  if (run->outputFolder != nullptr) return destination;
  char* real = realpath(destination.c_str(), nullptr);
  if (real == nullptr) return destination;
  std::string key = real;
  free(real);
  return key;
}

void Convert(Run* run, size_t index) {
  Job* job = &run->jobs[index];
  ConversionOutcome outcome = ConvertFile(job->destination.c_str(), job->source.c_str(), run->target, run->flags);
  char line[520];
  FormatStatusLine(line, sizeof line, outcome.message, outcome.path);
  std::lock_guard<std::mutex> hold(run->lock);
  job->line = line;
  job->converted = outcome.result == ConversionResult::Converted;
  job->done = true;
  if (index == run->printing) run->finished.notify_one();  // the printer waits for this one only
}

// Converts every job, several at a time; the jobs of one destination one after the other, in order.
void ConvertAll(Run* run) {
  std::vector<int> chains;
  std::map<std::string, int> lastJob;
  for (int i = 0; i < static_cast<int>(run->jobs.size()); ++i) {
    auto [at, fresh] = lastJob.insert({DestinationKey(run, run->jobs[static_cast<size_t>(i)].destination), i});
    if (fresh) chains.push_back(i);
    else run->jobs[static_cast<size_t>(at->second)].next = i;
    at->second = i;
  }
  const int workers = std::max(1, std::min(run->workers, static_cast<int>(chains.size())));
  std::atomic<size_t> nextChain{0};
  auto work = [&] {
    for (size_t c; (c = nextChain++) < chains.size();)
      for (int j = chains[c]; j >= 0; j = run->jobs[static_cast<size_t>(j)].next) Convert(run, static_cast<size_t>(j));
  };
  std::vector<std::thread> threads;
  for (int w = 1; w < workers; ++w) threads.emplace_back(work);
  std::thread printer([run] {
    for (size_t i = 0; i < run->jobs.size(); ++i) {
      const Job& job = run->jobs[i];
      {
        std::unique_lock<std::mutex> hold(run->lock);
        run->printing = i;
        run->finished.wait(hold, [&] { return job.done; });
      }
      // A done job is not touched again, so its line is read without the lock.
      printf("%s\n", job.line.c_str());
      fflush(stdout);
    }
  });
  work();
  for (std::thread& t : threads) t.join();
  printer.join();
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  run.outputFolder = nullptr;
  run.target = 0;
  run.flags = KeepSourceResolution;
  run.workers = 1;
  run.printing = 0;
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
      if (i + 1 >= argc || !ParseNumber(argv[++i], &requested)) return UsageError("-r needs a whole number");
      run.target = static_cast<uint32_t>(SnapResolution(requested));
      run.flags = 0;
    } else if (strcmp(a, "-j") == 0) {
      int32_t workers = 0;
      if (i + 1 >= argc || !ParseNumber(argv[++i], &workers) || workers < 1) return UsageError("-j needs a count of 1 or more");
      run.workers = std::min(workers, 256);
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
  for (const char* path : paths) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      WalkFolder(path, 1, MaxCliPath, AddJob, &run);
    } else {
      AddJob(&run, path);
    }
  }
  ConvertAll(&run);
  for (const Job& job : run.jobs)
    if (!job.converted) return 1;
  return 0;
}
