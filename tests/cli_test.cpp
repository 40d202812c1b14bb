// The command-line tool, run as a script or a user would run it: on files, on whole collections,
// in parallel, and against what can go wrong around it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "oracle.h"
#include "testutil.h"

namespace {

// What a run of the tool printed and returned.
struct ToolResult : Result {
  std::string lines;  // standard error without the summary line
};

// Runs the tool with args; shell text (limits, redirections) may go before it and after it.
ToolResult RunTool(const std::vector<std::string>& args, const std::string& before = "", const std::string& after = "") {
  std::string command = before + Quote(QS_CLI_PATH);
  for (const std::string& a : args) command += " " + Quote(a);
  ToolResult r{Shell(after.empty() ? command : command + " " + after), ""};
  const size_t summary = r.err.rfind("quillstave-convert: ");
  r.lines = summary == std::string::npos ? r.err : r.err.substr(0, summary);
  return r;
}

std::string Summary(int converted, int failed, int skipped, int passedOver) {
  return "quillstave-convert: " + std::to_string(converted) + " converted, " + std::to_string(failed) + " not converted, " +
         std::to_string(skipped) + " skipped, " + std::to_string(passedOver) + " passed over\n";
}

std::string Ok(const std::string& path) { return "Success! " + path + " converted sucessfully\n"; }

std::string CannotWrite(const std::string& path) {
  return "Error: " + path + " can not be written to. Please check that the file does not already exist, and is read only\n";
}

// The line of a source refused because an earlier one of the run writes its destination.
std::string Collision(const std::string& source, const std::string& destination, const std::string& earlier) {
  return "Error: " + source + " was not converted. Its destination " + destination + " is written by " + earlier + " earlier in this run.\n";
}

Bytes Song(uint8_t program, uint16_t division = 480) {
  return Smf(1, division, {{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, {0x00, 0xC0, program, 0x00, 0x90, 0x3C, 0x40, 0x83, 0x61, 0x3C, 0x00}});
}

Bytes Expected(const Bytes& source, uint32_t target) {
  Bytes out;
  EXPECT_TRUE(ExpectedOutput(source, target, &out));
  return out;
}

TEST(Cli, UsageErrorsSayOneLineAndConvertNothing) {
  TempDir dir;
  WriteBytes(dir / "a.mid", Song(1));
  WriteBytes(dir / "file", {1});
  const std::vector<std::vector<std::string>> cases = {
      {dir / "a.mid"},  // no destructive default
      {"-o", dir / "out", "--in-place", dir / "a.mid"},
      {"-o", dir / "out"},
      {"-r", "abc", "--in-place", dir / "a.mid"},
      {"-r", "0", "--in-place", dir / "a.mid"},
      {"-r", "-5", "--in-place", dir / "a.mid"},
      {"-r", "99999999999", "--in-place", dir / "a.mid"},  // past what a number holds
      {"-r", "96x", "--in-place", dir / "a.mid"},
      {"-n", "--in-place", dir / "a.mid"},  // every file is its own output: all would be skipped
      {"-o", dir.path, dir.path},  // the folder is its own destination
      {"-o", dir / ".", dir.path},
      {"-x", "--in-place", dir / "a.mid"},
      {"--bogus", "--in-place", dir / "a.mid"},
      {"-j", "0", "--in-place", dir / "a.mid"},
      {"-o", dir / "file", dir / "a.mid"},  // not a folder
      {"-o"},
  };
  for (const auto& args : cases) {
    ToolResult r = RunTool(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_NE(r.err.find("Try 'quillstave-convert --help'"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadBytes(dir / "a.mid"), Song(1));
  EXPECT_EQ(ReadBytes(dir / "file"), Bytes{1});
  EXPECT_FALSE(PathExists(dir / "out"));
  ToolResult help = RunTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--files-from=FILE"), std::string::npos);
  EXPECT_EQ(RunTool({"--version"}).out, "quillstave-convert 1.00\n");
}

// A collection as users keep one: albums holding the same names, names in other cases, hidden files,
// pictures and notes, an RMID song, a text file named as a song, an empty folder.
struct Collection {
  TempDir dir;
  std::string root;  // the collection's folder
  Collection() : root(dir / "coll") {
    for (const char* folder : {"coll", "coll/Album One", "coll/Album Two", "coll/Album Two/Disc 2", "coll/Empty"}) mkdir((dir / folder).c_str(), 0755);
    // Written in neither byte order nor its reverse, so that a walk that does not sort is caught on
    // file systems that list in the order of creation or the other way round.
    const auto& songs = Songs();
    for (size_t i = 0; i < songs.size(); ++i) {
      const auto& [relative, bytes] = songs[i * 3 % songs.size()];
      WriteBytes(root + "/" + relative, bytes);
    }
    WriteBytes(root + "/Album One/readme.txt", {'h', 'i', '\n'});
    WriteBytes(root + "/Album One/cover.jpg", {0xFF, 0xD8, 0xFF, 0xE0});
    WriteBytes(root + "/Album One/.DS_Store", {0, 0, 0, 1});
    WriteBytes(root + "/Album One/._track01.mid", {0, 5, 22, 7});
    WriteBytes(root + "/Album Two/fake.mid", {'n', 'o', 't', ' ', 'a', ' ', 's', 'o', 'n', 'g'});
  }
  // The songs, as walked in byte order, with their sources' bytes.
  static const std::vector<std::pair<std::string, Bytes>>& Songs() {
    static const std::vector<std::pair<std::string, Bytes>> songs = {
        {"Album One/Track01.MID", Song(2, 96)}, {"Album One/song.midi", Song(3)}, {"Album One/track01.mid", Song(1)},
        {"Album Two/Disc 2/track01.mid", Song(7)}, {"Album Two/karaoke.kar", Song(5)}, {"Album Two/track01.mid", Song(4)},
        {"Album Two/wrapped.rmi", Riff({{"data", Song(6)}, {"LIST", {'I', 'N', 'F', 'O', 'x'}}})}};
    return songs;
  }
};

TEST(Cli, ACollectionIsMirroredWithEveryOutputKeptAndTrueLines) {
  Collection c;
  const std::string out = c.dir / "OUT";
  ToolResult r = RunTool({"-r", "96", "-o", out, c.root});
  EXPECT_EQ(r.status, 1) << "fake.mid is not converted";
  std::string expectedOut;
  for (const auto& [relative, bytes] : c.Songs()) {
    expectedOut += Ok(c.root + "/" + relative);
    EXPECT_EQ(ReadBytes(out + "/" + relative), Expected(bytes, 96)) << relative << ": its own output, once, exact";
  }
  // fake.mid comes between the two songs of Album Two in byte order; its line goes to standard error.
  EXPECT_EQ(r.out, expectedOut);
  EXPECT_EQ(r.lines, "Error: " + c.root + "/Album Two/fake.mid is not a MIDI file. Quillstave does not currently support this conversion.\n");
  EXPECT_NE(r.err.find(Summary(7, 1, 0, 4)), std::string::npos) << r.err << ": readme, cover, .DS_Store, ._track01";
  EXPECT_EQ(ListFolder(out), (std::vector<std::string>{"Album One", "Album Two"})) << "an empty folder gives nothing";
  EXPECT_EQ(ListFolder(out + "/Album One"), (std::vector<std::string>{"Track01.MID", "song.midi", "track01.mid"}));

  ToolResult again = RunTool({"-q", "-n", "-r", "96", "-o", out, c.root});
  EXPECT_EQ(again.out, "") << "quiet: only the lines of files not converted";
  EXPECT_NE(again.err.find(Summary(0, 1, 7, 4)), std::string::npos) << again.err << ": a second run finishes nothing more";
  ToolResult skipped = RunTool({"-n", "-o", out + "/Album One", c.root + "/Album One/song.midi"});
  EXPECT_EQ(skipped.status, 0) << "skipped files do not fail a run";
  EXPECT_EQ(skipped.out, "Skipped: " + out + "/Album One/song.midi already exists and was left as it is.\n");
}

TEST(Cli, InPlaceConvertsTheSongsOfATreeAndLeavesTheRest) {
  Collection c;
  ToolResult r = RunTool({"--in-place", c.root});
  EXPECT_EQ(r.status, 1);
  for (const auto& [relative, bytes] : c.Songs()) EXPECT_EQ(ReadBytes(c.root + "/" + relative), Expected(bytes, 0)) << relative;
  EXPECT_EQ(ReadBytes(c.root + "/Album One/.DS_Store"), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(ReadBytes(c.root + "/Album One/readme.txt"), (Bytes{'h', 'i', '\n'}));
}

// One output per destination: a second file for it, or a destination that is the source under -o,
// is refused with the destination's line, and the first file's output stays.
TEST(Cli, NoOutputIsOverwrittenWithinARunAndNoSourceWithoutInPlace) {
  TempDir dir;
  for (const char* folder : {"a", "b", "out", "same", "mirror"}) mkdir((dir / folder).c_str(), 0755);
  WriteBytes(dir / "a/x.mid", Song(1));
  WriteBytes(dir / "b/x.mid", Song(2));
  WriteBytes(dir / "same/track01.mid", Song(3));
  ASSERT_EQ(symlink((dir / "b/x.mid").c_str(), (dir / "mirror/x.mid").c_str()), 0);
  ToolResult r = RunTool({"-o", dir / "out", dir / "a/x.mid", dir / "b/x.mid"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Ok(dir / "a/x.mid"));
  EXPECT_EQ(r.lines, Collision(dir / "b/x.mid", dir / "out/x.mid", dir / "a/x.mid"));
  EXPECT_EQ(ReadBytes(dir / "out/x.mid"), Expected(Song(1), 0)) << "the first file's output, not the second's";

  ToolResult same = RunTool({"-o", dir / "same", dir / "same/track01.mid"});
  EXPECT_EQ(same.lines, CannotWrite(dir / "same/track01.mid"));
  EXPECT_EQ(ReadBytes(dir / "same/track01.mid"), Song(3)) << "only --in-place replaces a source";
  // mirror/x.mid is a link to b/x.mid: the link itself takes the output, never the source through it.
  ToolResult linked = RunTool({"-o", dir / "mirror", dir / "b/x.mid"});
  EXPECT_EQ(linked.out, Ok(dir / "b/x.mid"));
  EXPECT_EQ(ReadBytes(dir / "b/x.mid"), Song(2));
  struct stat st;
  EXPECT_TRUE(lstat((dir / "mirror/x.mid").c_str(), &st) == 0 && S_ISREG(st.st_mode));
  EXPECT_EQ(ReadBytes(dir / "mirror/x.mid"), Expected(Song(2), 0));

  WriteBytes(dir / "one.mid", Song(5));
  ASSERT_EQ(link((dir / "one.mid").c_str(), (dir / "other.mid").c_str()), 0);
  ToolResult links = RunTool({"--in-place", dir / "one.mid", dir / "other.mid"});
  EXPECT_EQ(links.out, Ok(dir / "one.mid"));
  EXPECT_EQ(links.lines, Collision(dir / "other.mid", dir / "other.mid", dir / "one.mid")) << "one file under two names is converted once";
  EXPECT_EQ(ReadBytes(dir / "one.mid"), Expected(Song(5), 0));
  EXPECT_EQ(ReadBytes(dir / "other.mid"), Song(5)) << "the other name keeps the file as it was: a replacement is a new file";
}

// Links planted in the output tree by whoever may write there (to a folder and to a file outside
// it, to another source of the run) never take the output outside DIR nor onto a source: a folder
// that is a link fails its files, a file that is a link is replaced itself. As root, and as a user
// who cannot write the victims.
TEST(Cli, LinksPlantedInTheOutputTreeAreNeverFollowed) {
  for (const bool unprivileged : {false, true}) {
    if (unprivileged && geteuid() != 0) continue;
    TempDir dir;
    chmod(dir.path.c_str(), 0755);
    const std::string out = dir / "out", victim = dir / "victim";
    for (const char* folder : {"out", "victim", "songs", "songs/sub"}) mkdir((dir / folder).c_str(), 0755);
    chmod(out.c_str(), 0777);
    WriteBytes(dir / "victim/passwd", {1, 2, 3});
    WriteBytes(dir / "songs/sub/keep.mid", Song(1));
    WriteBytes(dir / "songs/x.mid", Song(2));
    WriteBytes(dir / "songs/a.mid", Song(3));
    WriteBytes(dir / "songs/b.mid", Song(4));
    ASSERT_EQ(symlink(victim.c_str(), (dir / "out/sub").c_str()), 0);
    ASSERT_EQ(symlink((dir / "victim/passwd").c_str(), (dir / "out/x.mid").c_str()), 0);
    ASSERT_EQ(symlink("../songs/b.mid", (dir / "out/a.mid").c_str()), 0);
    const ToolResult r = RunTool({"-o", out, dir / "songs"}, unprivileged ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "");
    const std::string what = unprivileged ? "as a user" : "as root";
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.lines, CannotWrite(dir / "out/sub/keep.mid")) << what;
    EXPECT_EQ(ListFolder(victim), std::vector<std::string>{"passwd"}) << what;
    EXPECT_EQ(ReadBytes(dir / "victim/passwd"), (Bytes{1, 2, 3})) << what;
    EXPECT_EQ(ReadBytes(dir / "songs/b.mid"), Song(4)) << what << ": no source is replaced";
    for (const auto& [name, song] : {std::pair<const char*, uint8_t>{"x.mid", 2}, {"a.mid", 3}, {"b.mid", 4}}) {
      struct stat st;
      EXPECT_TRUE(lstat((out + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) << what << ": " << name;
      EXPECT_EQ(ReadBytes(out + "/" + name), Expected(Song(song), 0)) << what << ": " << name;
    }
  }
}

TEST(Cli, OptionFormsListsAndOddNames) {
  TempDir dir;
  const std::vector<std::string> names = {"with space.mid", "quo'te\"s.mid", "new\nline.mid", "new\\nline.mid", "--dashes.mid",
                                         "bytes\xff\xfe.mid"};
  std::string list, nulList, expected;
  for (const std::string& n : names) {
    WriteBytes(dir / n, Song(1));
    nulList += dir / n + std::string(1, '\0');
    std::string shown = dir / n;
    // One line each, and a backslash of a name never reads as an escape.
    for (size_t at = 0; (at = shown.find('\\', at)) != std::string::npos; at += 2) shown.replace(at, 1, "\\\\");
    for (size_t at; (at = shown.find('\n')) != std::string::npos;) shown.replace(at, 1, "\\n");
    expected += Ok(shown);
  }
  WriteBytes(dir / "list0", Bytes(nulList.begin(), nulList.end()));
  ToolResult r = RunTool({"--resolution=100", "--output=" + (dir / "out"), "--null", "--files-from=" + (dir / "list0")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.lines, "-r 100: using 96, the nearest supported resolution\n") << "said once, however many files";
  for (const std::string& n : names) EXPECT_EQ(ReadBytes(dir / "out/" + n), Expected(Song(1), 96)) << n;
  WriteBytes(dir / "list", {'a', '.', 'm', 'i', 'd', '\n', '\n', 'b', '.', 'm', 'i', 'd', '\n'});
  WriteBytes(dir / "a.mid", Song(2));
  WriteBytes(dir / "b.mid", Song(3));
  ToolResult lines = RunTool({"-r96", "--jobs=2", "-o", dir / "o2", "--files-from=-"}, "cd " + Quote(dir.path) + " && ", "<" + Quote(dir / "list"));
  EXPECT_EQ(lines.out, Ok("a.mid") + Ok("b.mid"));
  ToolResult longPath = RunTool({"--in-place", "/" + std::string(4000, 'l') + ".mid"});
  EXPECT_EQ(longPath.status, 1);
  EXPECT_EQ(longPath.lines.substr(0, 7), "Error: ");
}

TEST(Cli, ParallelRunsKeepTheOrderAndEveryFileItsOwn) {
  TempDir dir;
  std::vector<std::string> args = {"-j", "6", "-r", "144", "-o", dir / "out"};
  std::string expected;
  for (int i = 0; i < 60; ++i) {
    const std::string name = dir / ("own" + std::to_string(i) + ".mid");
    WriteBytes(name, Song(static_cast<uint8_t>(i)));
    args.push_back(name);
    expected += Ok(name);
  }
  ToolResult r = RunTool(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected) << "lines in the order given";
  for (int i = 0; i < 60; ++i)
    EXPECT_EQ(ReadBytes(dir / ("out/own" + std::to_string(i) + ".mid")), Expected(Song(static_cast<uint8_t>(i)), 144));
}

// Songs whose names share their first 200 bytes, converted in place fifteen at a time: every file
// ends as its own conversion, whatever the timing, round after round.
TEST(Cli, ParallelInPlaceRunsNeverSwapOrDropFiles) {
  TempDir dir;
  const std::string prefix(210, 'p');
  std::vector<std::string> args = {"-j", "15", "--in-place"};
  for (int i = 0; i < 15; ++i) args.push_back(dir / (prefix + std::to_string(i) + ".mid"));
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 15; ++i) WriteBytes(dir / (prefix + std::to_string(i) + ".mid"), Song(static_cast<uint8_t>(i + round)));
    ToolResult r = RunTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < 15; ++i)
      ASSERT_EQ(ReadBytes(dir / (prefix + std::to_string(i) + ".mid")), Expected(Song(static_cast<uint8_t>(i + round)), 0))
          << "round " << round << ", file " << i;
    ASSERT_EQ(ListFolder(dir.path).size(), 15u) << "no temporary left";
  }
}

// A long system exclusive message under a small address space: converted whole, or refused with its
// line and the source as it was; never cut and called a success.
TEST(Cli, NoMemoryIsALineNotACutSong) {
  if (UnderAddressSanitizer()) GTEST_SKIP() << "the sanitizer's shadow memory does not fit a small address space";
  TempDir dir;
  Bytes payload(30u << 20, 0x11);
  Bytes events = Cat({{0x00, 0xF0}, Vlq(static_cast<uint32_t>(payload.size()) + 1), payload, {0xF7, 0x00, 0x90, 0x3C, 0x40}});
  const Bytes song = Smf(0, 96, {events});
  WriteBytes(dir / "big.mid", song);
  for (const char* limit : {"102400", "40000", "20000"}) {
    ToolResult r = RunTool({"--in-place", dir / "big.mid"}, "ulimit -v " + std::string(limit) + "; ");
    const Bytes now = ReadBytes(dir / "big.mid");
    if (r.out == Ok(dir / "big.mid")) {
      EXPECT_EQ(now, Expected(song, 0)) << limit;
      WriteBytes(dir / "big.mid", song);
    } else {
      EXPECT_EQ(now, song) << limit << ": " << r.err;
      EXPECT_EQ(r.status, 1) << limit;
    }
    EXPECT_EQ(ListFolder(dir.path).size(), 1u);
  }
}

// The environment lets the tool down: standard output on a full device, threads that cannot be
// had, a folder it may not read.
TEST(Cli, TroubleAroundTheToolFailsTheRunWithALine) {
  TempDir dir;
  WriteBytes(dir / "a.mid", Song(1));
  ToolResult full = RunTool({"-o", dir / "out", dir / "a.mid"}, "", ">/dev/full </dev/null");
  EXPECT_EQ(full.status, 1) << "lines that could not be written fail the run";
  mkdir((dir / "songs").c_str(), 0755);
  for (int i = 0; i < 30; ++i) WriteBytes(dir / ("songs/" + std::to_string(i) + ".mid"), Song(static_cast<uint8_t>(i)));
  if (!UnderAddressSanitizer()) {  // whose shadow memory does not fit a small address space
    ToolResult starved = RunTool({"-j", "200", "-o", dir / "o2", dir / "songs"}, "ulimit -v 60000; ");
    EXPECT_EQ(std::count(starved.out.begin(), starved.out.end(), '\n'), 30) << starved.err;
    EXPECT_EQ(starved.status, 0);
  }

  if (geteuid() != 0) GTEST_SKIP() << "reading a folder without permission needs another user";
  mkdir((dir / "tree").c_str(), 0755);
  mkdir((dir / "tree/private").c_str(), 0700);
  WriteBytes(dir / "tree/open.mid", Song(2));
  WriteBytes(dir / "tree/private/secret.mid", Song(3));
  chmod(dir.path.c_str(), 0755);
  chown((dir / "tree/open.mid").c_str(), 65534, 65534);
  chown((dir / "tree").c_str(), 65534, 65534);
  TempDir out;  // where the other user may make the output folder
  chmod(out.path.c_str(), 0777);
  ToolResult denied = RunTool({"-o", out / "denied", dir / "tree"}, "setpriv --reuid=65534 --regid=65534 --clear-groups ");
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.out, Ok(dir / "tree/open.mid"));
  EXPECT_EQ(denied.lines, "Error: " + dir / "tree/private" + " can not be read. Please check that it is a file you may read.\n");
}

// A file that is no song is refused on its first bytes: 2 GiB of it cost no more than a small one,
// here under an address space far smaller than the file.
TEST(Cli, AFileThatIsNoSongIsRefusedOnItsFirstBytes) {
  if (UnderAddressSanitizer()) GTEST_SKIP() << "the sanitizer's shadow memory does not fit a small address space";
  TempDir dir;
  const int fd = open((dir / "huge.mid").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 2LL << 30), 0);
  close(fd);
  ToolResult r = RunTool({"-o", dir / "out", dir / "huge.mid"}, "ulimit -v 100000; ");
  EXPECT_EQ(r.lines, "Error: " + dir / "huge.mid" + " is not a MIDI file. Quillstave does not currently support this conversion.\n");
}

// Walks never follow links: a link out of the tree, to a folder or a file, is not converted through;
// a link named is taken.
TEST(Cli, InPlaceWalksStayInTheirTree) {
  TempDir dir;
  mkdir((dir / "work").c_str(), 0755);
  mkdir((dir / "backup").c_str(), 0755);
  WriteBytes(dir / "work/new.mid", Song(1));
  WriteBytes(dir / "backup/old.mid", Song(2));
  ASSERT_EQ(symlink("../backup", (dir / "work/old").c_str()), 0);
  ASSERT_EQ(symlink("../backup/old.mid", (dir / "work/alias.mid").c_str()), 0);
  ToolResult r = RunTool({"--in-place", dir / "work"});
  EXPECT_EQ(r.out, Ok(dir / "work/new.mid"));
  EXPECT_EQ(r.err, Summary(1, 0, 0, 2)) << "both links passed over";
  EXPECT_EQ(ReadBytes(dir / "backup/old.mid"), Song(2));
  ToolResult named = RunTool({"--in-place", dir / "work/alias.mid"});
  EXPECT_EQ(named.out, Ok(dir / "work/alias.mid"));
  EXPECT_EQ(ReadBytes(dir / "backup/old.mid"), Expected(Song(2), 0)) << "the file the named link points to is converted";
}

// A job reading what an earlier job of the run writes reads it whole, whatever the workers.
TEST(Cli, AJobReadsTheOutputOfAnEarlierOne) {
  TempDir dir;
  mkdir((dir / "d").c_str(), 0755);
  mkdir((dir / "d/x").c_str(), 0755);
  WriteBytes(dir / "d/x/b.mid", Song(5, 96));
  for (const char* workers : {"1", "4"}) {
    // The folder's song lands in out/x/b.mid, which the next job converts into out/b.mid.
    ToolResult r = RunTool({"-j", workers, "-r", "144", "-o", dir / "out", dir / "d", dir / "out/x/b.mid"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, Ok(dir / "d/x/b.mid") + Ok(dir / "out/x/b.mid"));
    EXPECT_EQ(ReadBytes(dir / "out/b.mid"), Expected(Song(5, 96), 144)) << "converted again, at the same resolution";
    system(("rm -rf " + Quote(dir / "out")).c_str());
  }
}

// A refused option is named as it was given, long or short.
TEST(Cli, UsageErrorsNameTheOption) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-o", "x", "--files-from"}, "--files-from needs a value"},
      {{"--in-place=x"}, "--in-place takes no value"},
      {{"--help=x"}, "--help takes no value"},
      {{"--output"}, "--output needs a value"},
      {{"-qo"}, "-o needs a value"},
      {{"-x"}, "unknown option -x"},
      {{"--bogus"}, "unknown option --bogus"},
  };
  for (const auto& [args, message] : cases) {
    ToolResult r = RunTool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "quillstave-convert: " + message) << args[0];
  }
}

}  // namespace

// An in-place run killed half-way is finished by running it again: the files it converted convert
// to themselves at the same resolution, byte for byte, the rest are converted, and the temporaries
// it left are swept, also by a run that skips every file.
TEST(Cli, AnInterruptedRunIsFinishedByARerun) {
  const std::string deadTemporary = ".quillstave-1-2-3.partial";
  for (const std::vector<std::string>& resolution : {std::vector<std::string>{}, {"-r", "96"}}) {
    Collection c;
    const uint32_t target = resolution.empty() ? 0 : 96;
    std::vector<std::string> first = resolution, again = resolution;
    first.insert(first.end(), {"--in-place", c.root + "/Album One", c.root + "/Album Two/wrapped.rmi"});
    again.insert(again.end(), {"--in-place", c.root});
    ASSERT_EQ(RunTool(first).status, 0);
    WriteBytes(c.root + "/Album One/" + deadTemporary, {1, 2});
    WriteBytes(c.root + "/Album Two/" + deadTemporary, {3});
    EXPECT_EQ(RunTool(again).status, 1) << "fake.mid is not converted";
    for (const auto& [relative, bytes] : c.Songs()) EXPECT_EQ(ReadBytes(c.root + "/" + relative), Expected(bytes, target)) << relative;
    EXPECT_FALSE(PathExists(c.root + "/Album One/" + deadTemporary));
    EXPECT_FALSE(PathExists(c.root + "/Album Two/" + deadTemporary));
  }
  Collection c;
  const std::string out = c.dir / "out";
  RunTool({"-o", out, c.root});
  WriteBytes(out + "/Album One/" + deadTemporary, {1});
  ToolResult skipped = RunTool({"-n", "-o", out, c.root});
  EXPECT_NE(skipped.err.find(Summary(0, 1, 7, 4)), std::string::npos) << skipped.err;
  EXPECT_FALSE(PathExists(out + "/Album One/" + deadTemporary)) << "swept though nothing was replaced";
}

// A reader of the lines that goes away (| head -1) loses the lines, not the run: every file is
// converted, the summary is given, and the run fails as when the lines meet a full disk.
TEST(Cli, AReaderThatGoesAwayFailsTheLinesNotTheRun) {
  TempDir dir;
  mkdir((dir / "songs").c_str(), 0755);
  for (int i = 0; i < 40; ++i) WriteBytes(dir / ("songs/" + std::to_string(i) + ".mid"), Song(static_cast<uint8_t>(i)));
  const std::string out = dir / "out", songs = dir / "songs", err = dir / "err";
  const int status = ChildStatus(
      [&] {
        int ends[2];
        if (pipe(ends) != 0) return 101;
        close(ends[0]);  // the reader is gone before the first line
        dup2(ends[1], 1);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(errFd, 2);
        signal(SIGPIPE, SIG_DFL);  // as a shell starts it
        execl(QS_CLI_PATH, QS_CLI_PATH, "-j", "2", "-o", out.c_str(), songs.c_str(), static_cast<char*>(nullptr));
        return 102;
      },
      LoopAlarmSeconds);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string lines = ReadText(err);
  EXPECT_NE(lines.find(Summary(40, 0, 0, 0)), std::string::npos) << lines;
  EXPECT_NE(lines.find("the lines could not all be written"), std::string::npos) << lines;
  for (int i = 0; i < 40; ++i) EXPECT_EQ(ReadBytes(out + "/" + std::to_string(i) + ".mid"), Expected(Song(static_cast<uint8_t>(i)), 0)) << i;
}

// A song behind a MacBinary header, as old downloads keep it, is taken by a walk whatever its name
// and converted into the plain song; a damaged header leaves the file no song.
TEST(Cli, AMacBinarySongConvertsToThePlainSong) {
  TempDir dir;
  mkdir((dir / "old").c_str(), 0755);
  WriteBytes(dir / "old/Tune", MacBinary(Song(3, 96)));
  Bytes damaged = MacBinary(Song(4, 96));
  damaged[3] ^= 1;  // its checksum fails
  WriteBytes(dir / "old/Other", damaged);
  WriteBytes(dir / "old/named.mid", damaged);
  ToolResult r = RunTool({"-r", "144", "-o", dir / "out", dir / "old"});
  EXPECT_EQ(r.out, Ok(dir / "old/Tune"));
  EXPECT_EQ(r.lines, "Error: " + dir / "old/named.mid" + " is not a MIDI file. Quillstave does not currently support this conversion.\n");
  EXPECT_NE(r.err.find(Summary(1, 1, 0, 1)), std::string::npos) << r.err;
  EXPECT_EQ(ReadBytes(dir / "out/Tune"), Expected(Song(3, 96), 144));
}

// Every entry of a tree, with the kind, size and a digest of the content of each.
std::string TreeOf(const std::string& folder) {
  return Shell("cd " + Quote(folder) + " && find . -printf '%y %p %s %T@\\n' | sort && find . -type f -exec md5sum {} + | sort").out;
}

// A report has its header row, then one row per file in the order of the lines; a dry run gives
// the same rows and lines that say what would be done, and leaves the tree as it was: no output,
// no folder, no sweep.
TEST(Cli, AReportHasARowPerFileAndADryRunChangesNothing) {
  Collection c;
  const std::string out = c.dir / "out", report = c.dir / "report.tsv";
  WriteBytes(c.root + "/Album One/.quillstave-1-2-3.partial", {1});  // a dead run's, left alone
  const std::string before = TreeOf(c.root);
  ToolResult dry = RunTool({"--dry-run", "--report=" + report, "-r", "96", "-o", out, c.root});
  EXPECT_EQ(TreeOf(c.root), before);
  EXPECT_FALSE(PathExists(out)) << "no folder is made";
  EXPECT_EQ(dry.status, 1) << "fake.mid would not be converted";
  std::string lines;
  for (const auto& [relative, bytes] : c.Songs()) lines += "Dry run: " + c.root + "/" + relative + " would be converted\n";
  EXPECT_EQ(dry.out, lines);
  EXPECT_NE(dry.err.find("quillstave-convert: 7 would be converted, 1 not converted, 0 skipped, 4 passed over\n"), std::string::npos) << dry.err;
  ToolResult inPlace = RunTool({"--dry-run", "--in-place", "-r", "48", c.root});
  EXPECT_EQ(TreeOf(c.root), before);
  EXPECT_EQ(std::count(inPlace.out.begin(), inPlace.out.end(), '\n'), 7) << inPlace.out;

  const std::string rows = ReadText(report);
  const std::string song = c.root + "/Album One/song.midi\tconverted\t1\t2\t480\t96\t4\t1\t0.00\t0.00\t0\t0\n";
  const std::string fake = c.root + "/Album Two/fake.mid\trefused\t\t\t\t\t\t\t\t\t\t\n";
  EXPECT_EQ(rows.substr(0, rows.find('\n') + 1),
            "path\tresult\tformat\ttracks\tdivision\ttarget\tevents\tnotes\tmax_shift_ms\tmean_shift_ms\tzero_length_notes\tport_conflicts\n");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 9) << rows;
  EXPECT_NE(rows.find(song), std::string::npos) << rows;
  EXPECT_NE(rows.find(fake), std::string::npos) << rows;
  EXPECT_LT(rows.find(song), rows.find(fake)) << "in the order of the lines";

  // The real run reports what the dry run said, on standard output alone when asked; its lines go
  // to standard error then.
  ToolResult real = RunTool({"--report=-", "-r", "96", "-o", out, c.root});
  EXPECT_EQ(real.out, rows);
  EXPECT_NE(real.err.find(Ok(c.root + "/Album One/song.midi")), std::string::npos) << real.err;
  ToolResult skipped = RunTool({"-n", "-q", "--report=-", "-r", "96", "-o", out + "/Album One", c.root + "/Album One/song.midi"});
  EXPECT_EQ(skipped.out.substr(skipped.out.find('\n') + 1), c.root + "/Album One/song.midi\tskipped\t\t\t\t\t\t\t\t\t\t\n");
  ToolResult full = RunTool({"--report=/dev/full", "-o", c.dir / "o2", c.root + "/Album One/song.midi"});
  EXPECT_EQ(full.status, 1) << "a report that could not be written fails the run";
  EXPECT_NE(full.err.find("the report could not all be written"), std::string::npos) << full.err;
}
