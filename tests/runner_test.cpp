// The run of a list of conversions, as both programs hand it over: claims by file or by resolved
// place, segments, the order and thread outcomes are heard on, settled jobs.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/batch.h"
#include "engine/convert.h"
#include "engine/merge.h"
#include "engine/runner.h"
#include "engine/workers.h"
#include "platform/closers.h"
#include "platform/syscalls.h"
#include "oracle.h"
#include "testutil.h"

namespace {

// What a run let its caller hear.
struct Heard {
  std::vector<std::string> lines;  // each outcome's line, with file names only
  std::vector<size_t> order;  // the jobs, in the order heard
  bool elsewhere = false;  // some outcome was heard on another thread than the caller's
  std::thread::id caller;  // the thread that started the run
};

void Hear(void* context, size_t job, const ConversionOutcome* outcome) {
  Heard* h = static_cast<Heard*>(context);
  char line[1024];
  FormatStatusLine(line, sizeof line, outcome);
  h->lines.push_back(line);
  h->order.push_back(job);
  if (std::this_thread::get_id() != h->caller) h->elsewhere = true;
}

// One job: source and destination, or a line given in its place.
struct Job {
  std::string source, destination;
};

Heard RunList(const std::vector<Job>& list, uint32_t flags = KeepSourceResolution, int workers = 4) {
  std::vector<RunJob> jobs;
  for (const Job& j : list) jobs.push_back(RunJob{j.source.c_str(), j.destination.c_str(), nullptr, {}, false});
  Heard heard;
  heard.caller = std::this_thread::get_id();
  const RunOptions options = {0, flags, workers, Hear, &heard};
  RunConversions(jobs.data(), jobs.size(), &options);
  return heard;
}

std::string Ok(const std::string& name) { return "Success! " + name + " converted sucessfully"; }
// The line of a source refused because an earlier one of the run writes its destination.
std::string Collision(const std::string& source, const std::string& destination, const std::string& earlier) {
  return "Error: " + source + " was not converted. Its destination " + destination + " is written by " + earlier + " earlier in this run.";
}

const Bytes Song = Smf(1, 96, {{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, {0x00, 0x90, 0x3C, 0x40, 0x60, 0x3C, 0x00}});
const Bytes OldSong = Smf(0, 96, {{0x00, 0x90, 0x40, 0x40, 0x30, 0x40, 0x00}});

// A destination is claimed by its file when there is one, else by the place its path resolves to,
// links of existing folders followed; a source that an earlier job writes is read once written.
TEST(Runner, ClaimsByFileOrResolvedPlaceAndReadsWhatEarlierJobsWrote) {
  Bytes converted, oldConverted;
  ASSERT_TRUE(ExpectedOutput(Song, 0, &converted));
  ASSERT_TRUE(ExpectedOutput(OldSong, 0, &oldConverted));
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> setup;  // besides d/x/b.mid, d/y.mid, out/x/ and outlink -> out
    std::vector<Job> jobs;  // paths below the case's folder
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, Bytes>> files;  // what the run left
  } cases[] = {
      {"a later source spelt through a link to the output folder",
       nullptr,
       {{"d/x/b.mid", "out/x/b.mid"}, {"outlink/x/b.mid", "out/b.mid"}},
       {Ok("b.mid"), Ok("b.mid")},
       {{"out/x/b.mid", converted}, {"out/b.mid", converted}}},
      {"the same source spelt plainly",
       nullptr,
       {{"d/x/b.mid", "out/x/b.mid"}, {"out/x/b.mid", "out/b.mid"}},
       {Ok("b.mid"), Ok("b.mid")},
       {{"out/x/b.mid", converted}, {"out/b.mid", converted}}},
      {"a link to an output of an earlier run is read once this run replaced it",
       [](const TempDir& dir) {
         WriteBytes(dir / "out/x/b.mid", OldSong);
         symlink((dir / "out/x/b.mid").c_str(), (dir / "lnk.mid").c_str());
       },
       {{"d/x/b.mid", "out/x/b.mid"}, {"lnk.mid", "out/c.mid"}},
       {Ok("b.mid"), Ok("lnk.mid")},
       {{"out/x/b.mid", converted}, {"out/c.mid", converted}}},
      {"an existing destination named through a link is one destination",
       [](const TempDir& dir) { WriteBytes(dir / "out/a.mid", OldSong); },
       {{"d/x/b.mid", "out/a.mid"}, {"d/y.mid", "outlink/a.mid"}},
       {Ok("b.mid"), Collision("y.mid", "a.mid", "b.mid")},
       {{"out/a.mid", converted}}},
      {"a new destination spelt three ways is one destination",
       nullptr,
       {{"d/x/b.mid", "out/n.mid"}, {"d/y.mid", "outlink/./n.mid"}, {"d/y.mid", "out//n.mid"}},
       {Ok("b.mid"), Collision("y.mid", "n.mid", "b.mid"), Collision("y.mid", "n.mid", "b.mid")},
       {{"out/n.mid", converted}}},
      {"two names of one file in place are one destination",
       [](const TempDir& dir) {
         WriteBytes(dir / "h1.mid", Song);
         link((dir / "h1.mid").c_str(), (dir / "h2.mid").c_str());
       },
       {{"h1.mid", "h1.mid"}, {"h2.mid", "h2.mid"}},
       {Ok("h1.mid"), Collision("h2.mid", "h2.mid", "h1.mid")},  // the replacement is a new file: the other name keeps the old
       {{"h1.mid", converted}, {"h2.mid", Song}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const char* folder : {"d", "d/x", "out", "out/x"}) mkdir((dir / folder).c_str(), 0755);
    WriteBytes(dir / "d/x/b.mid", Song);
    WriteBytes(dir / "d/y.mid", Song);
    symlink((dir / "out").c_str(), (dir / "outlink").c_str());
    if (c.setup) c.setup(dir);
    std::vector<Job> jobs;
    for (const Job& j : c.jobs) jobs.push_back({dir / j.source, dir / j.destination});
    const Heard heard = RunList(jobs);
    EXPECT_EQ(heard.lines, c.lines) << c.what;
    for (const auto& [name, bytes] : c.files) EXPECT_EQ(ReadBytes(dir / name), bytes) << c.what << ": " << name;
  }
}

// Whether a new destination's place resolves goes by its name's length alone: a name too long to
// resolve in a folder leaves shorter ones there resolved, before it and after, however spelt.
TEST(Runner, ANameTooLongToResolveLeavesShorterOnesOfItsFolderResolved) {
  TempDir dir;
  for (const char* folder : {"d", "out"}) mkdir((dir / folder).c_str(), 0755);
  WriteBytes(dir / "d/b.mid", Song);
  symlink((dir / "out").c_str(), (dir / "outlink").c_str());
  const std::string tooLong = "outlink/" + std::string(PATH_MAX, 'n') + ".mid";
  struct Case {
    const char* what;
    std::vector<std::string> destinations;  // of d/b.mid, in job order
    std::vector<size_t> collide;  // the jobs refused as collisions with the first
  } cases[] = {
      {"the long name between", {"out/n.mid", "outlink/m.mid", tooLong, "outlink/n.mid"}, {3}},
      {"the long name first", {tooLong, "out/n.mid", "outlink/n.mid"}, {2}},
      {"a longer name after a shorter one fits", {"out/nnnn.mid", "outlink/n.mid", "outlink/nnnn.mid"}, {2}},
  };
  for (const Case& c : cases) {
    std::vector<Job> jobs;
    for (const std::string& d : c.destinations) jobs.push_back({dir / "d/b.mid", dir / d});
    const Heard heard = RunList(jobs);
    ASSERT_EQ(heard.lines.size(), c.destinations.size()) << c.what;
    for (size_t k : c.collide) {
      const std::string name = c.destinations[k].substr(c.destinations[k].rfind('/') + 1);
      EXPECT_EQ(heard.lines[k], Collision("b.mid", name, "b.mid")) << c.what;
    }
    for (const char* name : {"n.mid", "m.mid", "nnnn.mid"}) unlink((dir / (std::string("out/") + name)).c_str());
  }
}

// A run longer than the jobs it holds in flight: the first lines are heard before the last job is
// handed, each job's texts need last only until the next is asked for, a collision names a source
// forgotten long before, and an output already in place holds its job's claim, as a destination
// and as a source.
TEST(Runner, AStreamOfJobsIsHeardAsItGoesAndRemembersEveryClaim) {
  TempDir dir;
  mkdir((dir / "out").c_str(), 0755);
  WriteBytes(dir / "a.mid", Song);
  WriteBytes(dir / "c.mid", OldSong);
  Bytes converted, again;
  ASSERT_TRUE(ExpectedOutput(Song, 0, &converted));
  ASSERT_TRUE(ExpectedOutput(converted, 0, &again));
  // More missing sources than a run holds in flight, each with a destination of its own.
  constexpr size_t Missing = 5000;
  struct Stream {
    const TempDir* dir;
    size_t next = 0;
    size_t handedAtFirstLine = 0;
    std::string source, destination;  // reused: the run copies what it keeps
    Heard heard;
  } stream;
  stream.dir = &dir;
  stream.heard.caller = std::this_thread::get_id();
  auto next = [](void* context, RunJob* job) -> int {
    Stream* s = static_cast<Stream*>(context);
    const TempDir& d = *s->dir;
    const size_t i = s->next++;
    if (i == 0) s->source = d / "a.mid", s->destination = d / "out/a.mid";
    else if (i <= Missing) s->source = d / ("gone" + std::to_string(i) + ".mid"), s->destination = d / ("out/g" + std::to_string(i) + ".mid");
    else if (i == Missing + 1) s->source = d / "c.mid", s->destination = d / "out/a.mid";  // the first job's destination
    else if (i == Missing + 2) s->source = d / "out/a.mid", s->destination = d / "out/b.mid";  // its output, as a source
    else if (i == Missing + 3) {
      // Once the first output is in place, its file is the destination's identity.
      for (int wait = 0; wait < 1000 && access((d / "out/a.mid").c_str(), F_OK) != 0; ++wait) usleep(10000);
      s->source = d / "c.mid", s->destination = d / "out/a.mid";
    } else if (i == Missing + 4) s->source = d / "c.mid", s->destination = d / "out/g4321.mid";  // a claim deep in the run
    else return 0;
    *job = RunJob{s->source.c_str(), s->destination.c_str(), nullptr, {}, false};
    return 1;
  };
  const RunOptions options = {0, KeepSourceResolution, 4, [](void* context, size_t job, const ConversionOutcome* o) {
    Stream* s = static_cast<Stream*>(context);
    if (s->heard.order.empty()) s->handedAtFirstLine = s->next;
    Hear(&s->heard, job, o);
  }, &stream};
  RunConversionStream(next, &stream, &options);
  const Heard& h = stream.heard;
  ASSERT_EQ(h.lines.size(), Missing + 5);
  EXPECT_LT(stream.handedAtFirstLine, Missing) << "lines come while jobs are still being found";
  EXPECT_FALSE(h.elsewhere);
  for (size_t i = 0; i < h.order.size(); ++i) ASSERT_EQ(h.order[i], i);
  EXPECT_EQ(h.lines[0], Ok("a.mid"));
  EXPECT_EQ(h.lines[Missing + 1], Collision("c.mid", "a.mid", "a.mid"));
  EXPECT_EQ(h.lines[Missing + 2], Ok("a.mid")) << "read once the first output was in place";
  EXPECT_EQ(h.lines[Missing + 3], Collision("c.mid", "a.mid", "a.mid")) << "the output in place holds the first job's claim";
  EXPECT_EQ(h.lines[Missing + 4], Collision("c.mid", "g4321.mid", "gone4321.mid"));
  EXPECT_EQ(ReadBytes(dir / "out/a.mid"), converted);
  EXPECT_EQ(ReadBytes(dir / "out/b.mid"), again);
}

// The claims a run keeps in its flat tables: each key once, whatever its width, with no two keys
// taken for one though they share the bits an entry keeps of the narrow ones, and the source of
// the first claim named by the collision of any later one.
TEST(Runner, ClaimKeysOfEveryWidthAreKeptApart) {
  struct Told {
    std::vector<std::string> lines;
  } told;
  ConversionBatch* batch = BeginConversionBatch([](void* context, size_t, const ConversionOutcome* o) {
    char line[1024];
    FormatStatusLine(line, sizeof line, o);
    static_cast<Told*>(context)->lines.push_back(line);
  }, &told);
  const FileIdentity narrow = {0x801, 42}, wide = {(uint64_t{1} << 40) | 0x801, 42}, wider = {(uint64_t{1} << 41) | 0x801, 42};
  const ClaimKey keys[] = {ClaimKeyOfFile(&narrow), ClaimKeyOfFile(&wide), ClaimKeyOfFile(&wider),
                           ClaimKeyOfPlace("/music/out/a.mid"), ClaimKeyOfPlace("/music/out/b.mid")};
  const std::string sources[] = {"/in/narrow.mid", "/in/wide.mid", "/in/wider.mid", "/in/a.mid", "/in/b.mid"};
  size_t job = 0;
  for (size_t i = 0; i < std::size(keys); ++i) {
    EXPECT_EQ(IsClaimed(batch, &keys[i]), 0) << i;
    EXPECT_EQ(ClaimDestination(batch, job++, &keys[i], "/out/x.mid", sources[i].c_str()), 1) << i << ": a key of its own";
    EXPECT_EQ(IsClaimed(batch, &keys[i]), 1) << i;
  }
  for (size_t i = 0; i < std::size(keys); ++i)
    EXPECT_EQ(ClaimDestination(batch, job++, &keys[i], "/out/x.mid", "/in/late.mid"), 0) << i << ": claimed once";
  EndConversionBatch(batch);
  ASSERT_EQ(told.lines.size(), 2 * std::size(keys));
  for (size_t i = 0; i < std::size(keys); ++i) {
    const std::string earlier = sources[i].substr(sources[i].rfind('/') + 1);
    EXPECT_EQ(told.lines[std::size(keys) + i], Collision("late.mid", "x.mid", earlier)) << i;
  }
}

// Arms the flush step so that the first flush waits, at most a while, for a second to begin; a
// meeting has a lock, a condition `changed`, the count of `flushes` begun and whether they `met`.
template <typename Meeting>
void MeetAtTheFirstTwoFlushes(Meeting* meeting) {
  SetFileHook(FileFault::Flush, nullptr, 0, [](void* context, const char*) {
    Meeting* m = static_cast<Meeting*>(context);
    std::unique_lock<std::mutex> hold(m->lock);
    const int mine = ++m->flushes;
    m->changed.notify_all();
    if (mine == 1) m->met = m->changed.wait_for(hold, std::chrono::seconds(20), [&] { return m->flushes >= 2; });
  }, meeting);
}

// Two groups of a run meet at their flushes, on two threads: the first group's flush is held until
// the second group's flush is made, which must not wait for the first to end; still every output of
// the first group is put in place before any of the second's, and each is heard converted, in order.
TEST(Batch, AGroupFlushedAheadIsPutInPlaceAfterTheOneBefore) {
  // The step where they meet: the first flush waits, at most a while, for the second to begin.
  struct Meeting {
    std::mutex lock;
    std::condition_variable changed;
    int flushes = 0;  // flushes begun
    bool met = false;  // the second began while the first waited
    std::vector<std::string> linked;  // names given to outputs, in order
    std::vector<std::string> lines;  // the lines heard
  } meeting;
  MeetAtTheFirstTwoFlushes(&meeting);
  SetFileHook(FileFault::Link, nullptr, 0, [](void* context, const char* path) {
    Meeting* m = static_cast<Meeting*>(context);
    std::lock_guard<std::mutex> hold(m->lock);
    m->linked.push_back(path != nullptr ? std::string(path).substr(std::string(path).rfind('/') + 1) : "");
  }, &meeting);
  TempDir dir;
  WriteBytes(dir / "song.mid", Song);
  constexpr size_t Jobs = 2000;  // more than the first two groups hold
  std::vector<std::string> destinations;
  for (size_t i = 0; i < Jobs; ++i) destinations.push_back(dir / ("o" + std::to_string(i) + ".mid"));
  const std::string source = dir / "song.mid";
  ConversionBatch* batch = BeginConversionBatch([](void* context, size_t, const ConversionOutcome* o) {
    char line[1024];
    FormatStatusLine(line, sizeof line, o);
    static_cast<Meeting*>(context)->lines.push_back(line);
  }, &meeting);
  std::atomic<size_t> next{0};  // the next job to claim and convert, by either thread
  std::mutex handing;  // jobs are claimed and begun in order
  // Converts jobs until this thread's own commit has been made (the flushes begun reach flushes).
  auto convertUntil = [&](int flushes) {
    for (;;) {
      size_t job;
      {
        std::lock_guard<std::mutex> hold(handing);
        job = next++;
        if (job >= Jobs) return;
        const ClaimKey key = ClaimKeyOfPlace(destinations[job].c_str());
        ASSERT_EQ(ClaimDestination(batch, job, &key, destinations[job].c_str(), source.c_str()), 1) << job;
      }
      ConvertJob(batch, job, destinations[job].c_str(), source.c_str(), 0, KeepSourceResolution);
      std::lock_guard<std::mutex> hold(meeting.lock);
      if (meeting.flushes >= flushes) return;
    }
  };
  std::thread first([&] { convertUntil(1); });
  {
    std::unique_lock<std::mutex> hold(meeting.lock);
    ASSERT_TRUE(meeting.changed.wait_for(hold, std::chrono::seconds(20), [&] { return meeting.flushes >= 1; }));
  }
  const size_t firstGroup = next;  // the jobs the first thread converted: its group
  convertUntil(2);
  first.join();
  const size_t secondGroup = next;
  EndConversionBatch(batch);
  ClearFileFaults();
  EXPECT_TRUE(meeting.met) << "the second group's flush waited for the first's";
  ASSERT_EQ(meeting.lines.size(), secondGroup);
  for (size_t i = 0; i < secondGroup; ++i) EXPECT_EQ(meeting.lines[i], Ok("song.mid")) << i;
  // Names in order of linking (a link tried two ways counts once): the first group's, all of them,
  // then the second's.
  std::vector<size_t> order;
  for (const std::string& name : meeting.linked) {
    if (name.size() <= 5 || name[0] != 'o' || name.substr(name.size() - 4) != ".mid") continue;
    const size_t job = std::stoul(name.substr(1));
    if (std::find(order.begin(), order.end(), job) == order.end()) order.push_back(job);
  }
  ASSERT_EQ(order.size(), secondGroup);
  for (size_t k = 0; k < order.size(); ++k) EXPECT_EQ(order[k] < firstGroup, k < firstGroup) << k << ": job " << order[k];
}

// Outcomes are heard once each, in job order, on the caller's thread, whatever the workers; jobs the
// caller settled are heard as given; with ReplaceNewOnly an existing destination is skipped.
TEST(Runner, OutcomesInJobOrderOnTheCallersThread) {
  TempDir dir;
  WriteBytes(dir / "song.mid", Song);
  WriteBytes(dir / "text.mid", {'n', 'o', 't', ' ', 'a', ' ', 's', 'o', 'n', 'g'});
  WriteBytes(dir / "kept.mid", OldSong);
  std::vector<std::string> sources, destinations;
  for (int i = 0; i < 40; ++i) {
    sources.push_back(dir / (i % 5 == 1 ? "missing.mid" : i % 5 == 3 ? "text.mid" : "song.mid"));
    destinations.push_back(dir / ("o" + std::to_string(i) + ".mid"));
  }
  sources.push_back(dir / "song.mid");
  destinations.push_back(dir / "kept.mid");
  std::vector<RunJob> jobs;
  for (size_t i = 0; i < sources.size(); ++i) jobs.push_back(RunJob{sources[i].c_str(), destinations[i].c_str(), nullptr, {}, false});
  jobs[7].decided = true;
  jobs[7].settled = {ConversionResult::Refused, ConversionReason::PathTooLong, "given"};
  for (int workers : {1, 3, 16}) {
    Heard heard;
    heard.caller = std::this_thread::get_id();
    const RunOptions options = {0, KeepSourceResolution | ReplaceNewOnly, workers, Hear, &heard};
    RunConversions(jobs.data(), jobs.size(), &options);
    ASSERT_EQ(heard.order.size(), jobs.size()) << workers;
    for (size_t i = 0; i < heard.order.size(); ++i) EXPECT_EQ(heard.order[i], i) << workers;
    EXPECT_FALSE(heard.elsewhere) << workers;
    EXPECT_EQ(heard.lines[1], "Error: missing.mid does not exist.");
    EXPECT_EQ(heard.lines[3], "Error: text.mid is not a MIDI file. Quillstave does not currently support this conversion.");
    EXPECT_EQ(heard.lines[7], "Error: given is a path too long to be converted.");
    EXPECT_EQ(heard.lines[5], Ok("song.mid"));
    EXPECT_EQ(heard.lines.back(), "Skipped: kept.mid already exists and was left as it is.");
    EXPECT_EQ(ReadBytes(dir / "kept.mid"), OldSong);
    EXPECT_FALSE(PathExists(dir / "o7.mid")) << "a settled job is not converted";
    for (int i = 0; i < 40; ++i) unlink(destinations[static_cast<size_t>(i)].c_str());
  }
}

// The threads of this process now.
int ThreadsNow() {
  int n = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(tasks)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(tasks);
  }
  return n;
}

// However many lanes a run asks for, and however its songs are sliced, the process never holds more
// threads than the pool's budget and the caller's own, counted at every file the run opens.
TEST(Runner, NeverMoreThreadsThanTheBudget) {
  TempDir dir;
  Bytes track;
  for (int i = 0; i < 400; ++i) track.insert(track.end(), {0x10, 0x90, static_cast<uint8_t>(i % 100), 0x40, 0x10, 0x80, static_cast<uint8_t>(i % 100), 0x00});
  const Bytes song = Smf(1, 96, {track, track, track, track});
  std::vector<std::string> sources, destinations;
  for (int i = 0; i < 24; ++i) {
    sources.push_back(dir / ("s" + std::to_string(i) + ".mid"));
    destinations.push_back(dir / ("o" + std::to_string(i) + ".mid"));
    WriteBytes(sources.back(), song);
  }
  constexpr int Budget = 3;
  const int status = ChildStatus([&] {
    StartWorkers(Budget);
    SetSliceThreshold(1, true);
    static std::atomic<int> most{0};
    SetFileHook(FileFault::Open, nullptr, 0, [](void*, const char*) {
      const int n = ThreadsNow();
      for (int seen = most.load(); n > seen && !most.compare_exchange_weak(seen, n);) {
      }
    }, nullptr);
    std::vector<RunJob> jobs;
    for (size_t i = 0; i < sources.size(); ++i) jobs.push_back(RunJob{sources[i].c_str(), destinations[i].c_str(), nullptr, {}, false});
    int converted = 0;
    const RunOptions options = {96, 0, 8, [](void* context, size_t, const ConversionOutcome* o) {
      if (o->result == ConversionResult::Converted) ++*static_cast<int*>(context);
    }, &converted};
    RunConversions(jobs.data(), jobs.size(), &options);
    ClearFileFaults();
    return FirstFailed({converted == 24, most.load() > 1, most.load() <= Budget + 1});
  }, LoopAlarmSeconds);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: songs lost, 2: no thread counted, 3: more threads than the budget and the caller";
}

// The number after a field's name in this process's status ("FDSize:"), or 0.
uint64_t StatusNumber(const char* field) {
  FILE* status = fopen("/proc/self/status", "r");
  char line[256];
  uint64_t value = 0;
  while (status != nullptr && fgets(line, sizeof line, status) != nullptr)
    if (strncmp(line, field, strlen(field)) == 0) {
      value = strtoull(line + strlen(field), nullptr, 10);
      break;
    }
  if (status != nullptr) fclose(status);
  return value;
}

// How many descriptors the process's table of open files holds now.
int FileTableSize() { return static_cast<int>(StatusNumber("FDSize:")); }

// What a run saw of its room in the table of open files.
struct Reserving {
  std::atomic<int> opened{0};  // files opened so far
  std::atomic<int> reserved{0};  // room made
  std::atomic<int> openedBefore{-1};  // files opened when room was first made
};

// A run makes room in the table of open files once, before it opens any, for what it may hold
// open at once; should that fail, the table grows as files are opened and every song is converted.
TEST(Runner, MakesRoomForItsOpenFilesOnceBeforeOpeningAny) {
  TempDir dir;
  std::vector<std::string> sources, destinations;
  for (int i = 0; i < 6; ++i) {
    sources.push_back(dir / ("s" + std::to_string(i) + ".mid"));
    destinations.push_back(dir / ("o" + std::to_string(i) + ".mid"));
    WriteBytes(sources.back(), Song);
  }
  std::vector<RunJob> jobs;
  for (size_t i = 0; i < sources.size(); ++i) jobs.push_back(RunJob{sources[i].c_str(), destinations[i].c_str(), nullptr, {}, false});
  Bytes expected;
  ASSERT_TRUE(ExpectedOutput(Song, 96, &expected));
  for (const bool fails : {false, true}) {
    Reserving seen;
    SetFileHook(FileFault::Open, nullptr, 0, [](void* c, const char*) { ++static_cast<Reserving*>(c)->opened; }, &seen);
    SetFileHook(FileFault::Reserve, nullptr, 0, [](void* c, const char*) {
      Reserving* r = static_cast<Reserving*>(c);
      if (r->reserved++ == 0) r->openedBefore = r->opened.load();
    }, &seen);
    if (fails) SetFileFault(FileFault::Reserve, 1, EMFILE);
    Heard heard;
    heard.caller = std::this_thread::get_id();
    const RunOptions options = {0, KeepSourceResolution, 4, Hear, &heard};
    RunConversions(jobs.data(), jobs.size(), &options);
    ClearFileFaults();
    EXPECT_EQ(seen.reserved.load(), 1) << fails;
    EXPECT_EQ(seen.openedBefore.load(), 0) << fails;
    ASSERT_EQ(heard.lines.size(), jobs.size()) << fails;
    for (size_t i = 0; i < jobs.size(); ++i) {
      EXPECT_EQ(heard.lines[i], Ok("s" + std::to_string(i) + ".mid")) << fails;
      EXPECT_EQ(ReadBytes(destinations[i]), expected) << fails;
      unlink(destinations[i].c_str());
    }
    if (!fails) {
      EXPECT_GE(FileTableSize(), MostLateCloses()) << "the table holds the old files waiting for their close besides the outputs";
    }
  }
}

// Once every job is handed and converted, the last group held is flushed beside a group in flight,
// not after it: the first group's flush waits, at most a while, for the last one's to begin.
TEST(Runner, TheLastGroupIsFlushedBesideTheGroupsInFlight) {
  struct Meeting {
    std::mutex lock;
    std::condition_variable changed;
    int flushes = 0;  // flushes begun
    bool met = false;  // the last group's began while the first's waited
  } meeting;
  MeetAtTheFirstTwoFlushes(&meeting);
  TempDir dir;
  WriteBytes(dir / "song.mid", Song);
  constexpr int Jobs = 64 + 5;  // the first group, and a few more
  std::vector<Job> list;
  for (int i = 0; i < Jobs; ++i) list.push_back({dir / "song.mid", dir / ("o" + std::to_string(i) + ".mid")});
  const Heard heard = RunList(list);
  ClearFileFaults();
  EXPECT_TRUE(meeting.met) << "the last group's flush waited for the first group's commit";
  ASSERT_EQ(heard.lines.size(), list.size());
  for (const std::string& line : heard.lines) EXPECT_EQ(line, Ok("song.mid"));
  for (const Job& j : list) EXPECT_TRUE(PathExists(j.destination)) << j.destination;
}

// The address space this process has mapped, in bytes.
uint64_t MappedNow() { return StatusNumber("VmSize:") << 10; }

// Under a small address-space limit, songs that fail for memory beside others are converted once
// the others let go; none is lost while the same songs convert one at a time. On one core the
// threads a run starts beside its workers are all alive at once, and their stacks must fit too.
TEST(Runner, SongsThatFailForMemoryBesideOthersAreConvertedAlone) {
  if (UnderAddressSanitizer()) GTEST_SKIP() << "the sanitizer's shadow memory does not fit a small address space";
  TempDir dir;
  Bytes track;
  for (int i = 0; i < 60000; ++i) track.insert(track.end(), {0x01, 0x90, static_cast<uint8_t>(i % 100), 0x40, 0x01, 0x80, static_cast<uint8_t>(i % 100), 0x00});
  WriteBytes(dir / "s0.mid", Smf(1, 480, {track, track, track, track, track, track, track, track, track, track, track, track, track, track, track, track}));
  std::vector<std::string> sources, destinations;
  for (int i = 0; i < 18; ++i) {
    sources.push_back(dir / ("s" + std::to_string(i) + ".mid"));
    destinations.push_back(dir / ("o" + std::to_string(i) + ".mid"));
    if (i > 0) link(sources[0].c_str(), sources.back().c_str());
  }
  constexpr uint64_t Room = uint64_t{200} << 20;
  for (int lanes : {15, 1}) {
    const int status = ChildStatus([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(0, &one);
      if (sched_setaffinity(0, sizeof one, &one) != 0) return 254;
      StartWorkers(15);
      const rlim_t limit = static_cast<rlim_t>(MappedNow() + Room);
      const rlimit low = {limit, limit};
      if (setrlimit(RLIMIT_AS, &low) != 0) return 255;
      std::vector<RunJob> jobs;
      for (size_t i = 0; i < sources.size(); ++i) jobs.push_back(RunJob{sources[i].c_str(), destinations[i].c_str(), nullptr, {}, false});
      int failed = 0;
      const RunOptions options = {96, 0, lanes, [](void* context, size_t, const ConversionOutcome* o) {
        if (o->result != ConversionResult::Converted) ++*static_cast<int*>(context);
      }, &failed};
      RunConversions(jobs.data(), jobs.size(), &options);
      return failed;
    }, 60);
    ASSERT_TRUE(WIFEXITED(status)) << "an allocation failure ends a job, never the run: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << lanes << " at a time: songs not converted";
  }
}

}  // namespace
