// The command-line tool, run as a script would run it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include "oracle.h"
#include "testutil.h"

namespace {

// What a run of the tool printed and returned.
struct Result {
  int status;  // exit status
  std::string out;  // standard output
  std::string err;  // standard error
};

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Result RunTool(const std::vector<std::string>& args) {
  TempDir io;
  std::string command = Quote(QS_CLI_PATH);
  for (const std::string& a : args) command += " " + Quote(a);
  command += " >" + Quote(io / "out") + " 2>" + Quote(io / "err") + " </dev/null";
  int raw = system(command.c_str());
  Bytes out = ReadBytes(io / "out"), err = ReadBytes(io / "err");
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(out.begin(), out.end()), std::string(err.begin(), err.end())};
}

const Bytes Song = Smf(1, 480, {{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, {0x00, 0x90, 0x3C, 0x40, 0x83, 0x61, 0x3C, 0x00}});

TEST(Cli, UsageErrorsConvertNothing) {
  TempDir dir;
  WriteBytes(dir / "a.mid", Song);
  const std::vector<std::vector<std::string>> cases = {
      {dir / "a.mid"},  // no destructive default
      {"-o", dir / "out", "--in-place", dir / "a.mid"},
      {"-o", dir / "out"},
      {"-r", "abc", "--in-place", dir / "a.mid"},
      {"-x", "--in-place", dir / "a.mid"},
      {"-o"},
  };
  for (const auto& args : cases) {
    Result r = RunTool(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
  EXPECT_EQ(ReadBytes(dir / "a.mid"), Song);
  EXPECT_FALSE(PathExists(dir / "out"));
  EXPECT_EQ(RunTool({"--help"}).status, 0);
  EXPECT_EQ(RunTool({"--version"}).out, "quillstave-convert 1.00\n");
}

TEST(Cli, ConvertsFilesAndFoldersIntoAnOutputFolder) {
  TempDir dir;
  mkdir((dir / "songs").c_str(), 0755);
  mkdir((dir / "songs/deep").c_str(), 0755);
  WriteBytes(dir / "songs/deep/b.mid", Song);
  WriteBytes(dir / "a.mid", Song);
  WriteBytes(dir / "-dash.mid", Song);
  Result r = RunTool({"-r", "100", "-o", dir / "out/new/level", dir / "a.mid", dir / "songs", dir / "missing.mid", "--",
                  dir / "-dash.mid"});
  EXPECT_EQ(r.status, 1) << "one file was not converted";
  EXPECT_EQ(r.out,
            "Success! a.mid converted sucessfully\n"
            "Success! b.mid converted sucessfully\n"
            "Error: missing.mid does not exist.\n"
            "Success! -dash.mid converted sucessfully\n");
  Bytes expected;
  ASSERT_TRUE(ExpectedOutput(Song, 96, &expected));
  for (const char* name : {"a.mid", "b.mid", "-dash.mid"}) EXPECT_EQ(ReadBytes(dir / "out/new/level/" + name), expected) << name;
  EXPECT_EQ(ReadBytes(dir / "a.mid"), Song) << "sources untouched";
}

TEST(Cli, OddNamesAndLongPaths) {
  TempDir dir;
  const std::vector<std::string> names = {"with space.mid", "quo'te\"s.mid", "new\nline.mid", "--dashes.mid", "bytes\xff\xfe.mid"};
  std::vector<std::string> args = {"-o", dir / "out", "--"};
  std::string expected;
  for (const std::string& n : names) {
    WriteBytes(dir / n, Song);
    args.push_back(dir / n);
    std::string shown = n;
    for (size_t at; (at = shown.find('\n')) != std::string::npos;) shown.replace(at, 1, "\\n");  // one line each
    expected += "Success! " + shown + " converted sucessfully\n";
  }
  Result r = RunTool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  for (const std::string& n : names) EXPECT_TRUE(PathExists(dir / "out/" + n)) << n;
  Result longPath = RunTool({"--in-place", "/" + std::string(4000, 'l') + ".mid"});
  EXPECT_EQ(longPath.status, 1);
  EXPECT_EQ(longPath.out.substr(0, 7), "Error: ");
}

TEST(Cli, ParallelRunsKeepTheOrder) {
  TempDir dir;
  std::vector<std::string> args = {"-j", "6", "-r", "144", "-o", dir / "out"};
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    mkdir((dir / std::to_string(i)).c_str(), 0755);
    Bytes song = Smf(0, 96, {{0x00, 0xC0, static_cast<uint8_t>(i)}});
    WriteBytes(dir / (std::to_string(i) + "/same.mid"), song);  // forty sources, one destination
    WriteBytes(dir / ("own" + std::to_string(i) + ".mid"), song);
    args.push_back(dir / std::to_string(i) + "/same.mid");
    args.push_back(dir / ("own" + std::to_string(i) + ".mid"));
    expected += "Success! same.mid converted sucessfully\nSuccess! own" + std::to_string(i) + ".mid converted sucessfully\n";
  }
  Result r = RunTool(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected) << "lines in the order given";
  Bytes last;
  ASSERT_TRUE(ExpectedOutput(Smf(0, 96, {{0x00, 0xC0, 39}}), 144, &last));
  EXPECT_EQ(ReadBytes(dir / "out/same.mid"), last) << "files of one destination converted in their order";
  EXPECT_EQ(RunTool({"-j", "0", "--in-place", dir / "own0.mid"}).status, 2);
}

TEST(Cli, InPlaceKeepsEachResolution) {
  TempDir dir;
  WriteBytes(dir / "a.mid", Song);
  Result r = RunTool({"--in-place", dir / "a.mid"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Success! a.mid converted sucessfully\n");
  Bytes expected;
  ASSERT_TRUE(ExpectedOutput(Song, 0, &expected));
  EXPECT_EQ(ReadBytes(dir / "a.mid"), expected);
}

}  // namespace
