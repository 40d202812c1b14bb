// The file dialog registry, through the headless dialogs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filedlg/filedialogs.h"
#include "platform/headless/headless.h"
#include "testutil.h"

namespace {

// Drives the registry end to end: filters are registered, grouped and tied to slots, then
// ChooseFile runs on a slot and its result is checked. No dialog appears; a test queues an answer,
// a path or null for cancel, before a call that would show one, and reads the request back through
// LastDialog. Each test starts with RegisterAsTheDialogDoes, because the registry and the headless
// log are global. Filters survive that reset, so ones an earlier test added may still be there.
HWND const Owner = reinterpret_cast<HWND>(0x1234);

// The registrations the main dialog makes.
void RegisterAsTheDialogDoes() {
  HeadlessResetFileDialogs();
  ResetFileDialogs(Owner, nullptr);
  RegisterFileFilter(1, "All Files", "*.*", nullptr);
  RegisterFileFilter(2, "MIDI Files", "*.mid;*.midi;*.kar;*.rmi;*.smf", nullptr);
  RegisterFilterGroup(1, {1});
  // Order matters: filter 2 comes first, so the dialog lists MIDI files on top and filter index 1
  // selects them.
  RegisterFilterGroup(2, {2, 1});
  RegisterFileSlot(1, nullptr, nullptr, 1, 0);
  RegisterFileSlot(2, nullptr, nullptr, 2, 0);
}

// Needs a dialog to have been shown since the last reset, as back() on an empty list is undefined.
const HeadlessFileDialog& LastDialog() { return HeadlessFileDialogs().back(); }

TEST(FileDialogs, TheDialogsRecords) {
  RegisterAsTheDialogDoes();
  TempDir dir;
  WriteBytes(dir / "a.mid", {});
  HeadlessAnswerFileDialog((dir / "a.mid").c_str());
  EXPECT_EQ(ChooseFile(2, nullptr, nullptr, ChooseOpen | RememberOpenDir), 1);
  const HeadlessFileDialog& open = LastDialog();
  EXPECT_TRUE(open.open);
  // The length is passed because the text holds nulls, at which the plain constructor would stop.
  // It adds up as 11 + 31 + 10 + 4 for the terminated strings, plus 1 for the null that closes the
  // list: 57.
  EXPECT_EQ(open.filter, std::string("MIDI Files\0*.mid;*.midi;*.kar;*.rmi;*.smf\0All Files\0*.*\0\0", 57));
  EXPECT_EQ(open.record.nFilterIndex, 1u);
  EXPECT_EQ(open.record.lStructSize, 76u);
  EXPECT_EQ(open.record.hwndOwner, Owner);
  EXPECT_EQ(open.record.nMaxFile, 260u);
  EXPECT_EQ(open.record.lpstrTitle, nullptr);
  EXPECT_EQ(open.record.Flags, 0x180Cu) << "must exist, path must exist, no directory change, no read-only box";
  EXPECT_TRUE(open.defExtGiven);
  EXPECT_EQ(open.initialFile, "");
  EXPECT_STREQ(FileSlotPath(2), (dir / "a.mid").c_str());
  EXPECT_STREQ(FindFileSlot(2)->openDir, "") << "a call's own Remember bit has no effect";

  // b.mid is never created: a save may name a new file, and the slot keeps that path for the next
  // Open dialog.
  HeadlessAnswerFileDialog((dir / "b.mid").c_str());
  EXPECT_EQ(ChooseFile(2, nullptr, nullptr, ChooseSave | RememberSaveDir), 1);
  EXPECT_FALSE(LastDialog().open);
  EXPECT_EQ(LastDialog().record.Flags, 0x080Eu) << "path must exist, no directory change, no read-only box, ask to replace";
  EXPECT_EQ(LastDialog().initialFile, dir / "a.mid") << "the Save dialog offers the path the Open dialog chose";
  HeadlessAnswerFileDialog(nullptr);
  ChooseFile(2, nullptr, nullptr, ChooseOpen);
  EXPECT_EQ(LastDialog().initialFile, dir / "b.mid") << "and the reverse";
  // Null means no such slot, whereas a registered slot with nothing chosen gives an empty string.
  EXPECT_EQ(FileSlotPath(9), nullptr);
}

TEST(FileDialogs, UnknownGroupOffersEverything) {
  RegisterAsTheDialogDoes();
  // Registration accepts group 77 although it doesn't exist; the group is resolved only when
  // ChooseFile builds the filter text.
  RegisterFileSlot(3, nullptr, nullptr, 77, 0);
  HeadlessAnswerFileDialog(nullptr);
  ChooseFile(3, nullptr, nullptr, ChooseOpen);
  EXPECT_EQ(LastDialog().filter, std::string("*.*\0*.*\0\0", 9));
  RegisterFilterGroup(5, {});
  HeadlessAnswerFileDialog(nullptr);
  // For this call the extra argument replaces the slot's own group 77 with group 5, which exists
  // but has no filters, so the *.* fallback doesn't apply.
  ChooseFile(3, nullptr, nullptr, ChooseOpen | ExtraArgs, {{ArgGroupKey, 5, nullptr}});
  EXPECT_EQ(LastDialog().filter, std::string("\0", 1)) << "an empty group offers no filter";
}

TEST(FileDialogs, CancelChangesNothing) {
  RegisterAsTheDialogDoes();
  ASSERT_EQ(RegisterFileSlot(4, "/start/open/", "/start/save/", 2, SeparateDirs | RememberOpenDir | RememberSaveDir), 1);
  TempDir dir;
  WriteBytes(dir / "x.mid", {});
  // A successful Open comes first, so the cancelled calls have a stored path and directory they
  // could damage.
  HeadlessAnswerFileDialog((dir / "x.mid").c_str());
  ASSERT_EQ(ChooseFile(4, nullptr, nullptr, ChooseOpen), 1);
  char copy[MAX_PATH] = "untouched";
  HeadlessAnswerFileDialog(nullptr);
  EXPECT_EQ(ChooseFile(4, nullptr, copy, ChooseOpen), 0);
  HeadlessAnswerFileDialog(nullptr);
  EXPECT_EQ(ChooseFile(4, nullptr, copy, ChooseSave), 0);
  EXPECT_STREQ(copy, "untouched");
  EXPECT_STREQ(FileSlotPath(4), (dir / "x.mid").c_str());
  EXPECT_STREQ(FindFileSlot(4)->openDir, (dir.path + "/").c_str()) << "the Open directory kept with its separator";
  EXPECT_STREQ(FindFileSlot(4)->saveDir, "/start/save/");
  EXPECT_EQ(ChooseFile(99, nullptr, copy, ChooseOpen), 0) << "an unregistered slot";
  EXPECT_EQ(ChooseFile(4, nullptr, copy, NoDialog), 0) << "NoDialog without a path";
}

TEST(FileDialogs, StartDirectoriesAndEffectiveFlags) {
  RegisterAsTheDialogDoes();
  ASSERT_EQ(RegisterFileSlot(5, nullptr, "/only/save/", 2, 0), 1);
  EXPECT_STREQ(FindFileSlot(5)->openDir, "");
  EXPECT_STREQ(FindFileSlot(5)->saveDir, "") << "without SeparateDirs both share one buffer, and the Open text wins";
  // Compares addresses, not text: the save pointer refers to the Open buffer itself, so a change
  // to one directory shows in both.
  EXPECT_EQ(FindFileSlot(5)->saveDir, FindFileSlot(5)->openDirBuf);
  ASSERT_EQ(RegisterFileSlot(6, "/o/", "/s/", 2, SeparateDirs | RememberOpenDir), 1);
  HeadlessAnswerFileDialog(nullptr);
  ChooseFile(6, nullptr, nullptr, ChooseSave);
  EXPECT_EQ(LastDialog().initialDir, "/s/");
  TempDir dir;
  WriteBytes(dir / "B.MID", {});
  HeadlessAnswerFileDialog((dir / "B.MID").c_str());
  ASSERT_EQ(ChooseFile(6, nullptr, nullptr, ChooseOpen | ForgetOpenDir), 1);
  EXPECT_STREQ(FindFileSlot(6)->openDir, "/o/") << "ForgetOpenDir switches the slot's Remember bit off";
  HeadlessAnswerFileDialog((dir / "B.MID").c_str());
  // Same call without ForgetOpenDir: the directory is now stored, so the flag held for one call
  // and left the slot's registered flags intact.
  ASSERT_EQ(ChooseFile(6, nullptr, nullptr, ChooseOpen), 1);
  EXPECT_STREQ(FindFileSlot(6)->openDir, (dir.path + "/").c_str());
}

TEST(FileDialogs, RegistrationLimits) {
  RegisterAsTheDialogDoes();
  EXPECT_EQ(RegisterFileSlot(2, nullptr, nullptr, 2, 0), 0) << "duplicate slot id";
  EXPECT_EQ(RegisterFileSlot(0, nullptr, nullptr, 2, 0), 0) << "slot id 0";
  // Eight more slots join 1 and 2, which fills the table at ten.
  for (int id = 3; id <= 10; ++id) EXPECT_EQ(RegisterFileSlot(id, nullptr, nullptr, 2, 0), 1);
  EXPECT_EQ(RegisterFileSlot(11, nullptr, nullptr, 2, 0), 0) << "the eleventh slot";
  EXPECT_EQ(RegisterFilterGroup(2, {1}), 0) << "duplicate group key";
  EXPECT_EQ(RegisterFilterGroup(3, {1, 0, 2}), 1);
  EXPECT_EQ(FindFilterGroup(3)->count, 1) << "a 0 ends the list";
  EXPECT_EQ(RegisterFilterGroup(4, {50}), 0) << "a filter id past the table";
  EXPECT_EQ(RegisterFileFilter(50, "x", "*.x", nullptr), 0);
  EXPECT_EQ(RegisterFileFilter(3, std::string(50, 'd').c_str(), "*.x", nullptr), 0) << "a description that would not fit";
  EXPECT_EQ(RegisterFileFilter(3, "Long", "*.abcdefg", nullptr), 1);
  // Exactly FilterPatternSize characters, one too many once the terminator is counted. Dropping
  // the first leaves 63, the longest list that fits.
  const std::string tooLong = "*.x;" + std::string(FilterPatternSize - 4, 'y');
  EXPECT_EQ(RegisterFileFilter(3, "Cut", tooLong.c_str(), nullptr), 0) << "a pattern list that would not fit is refused, not cut";
  EXPECT_EQ(RegisterFileFilter(4, "Fits", tooLong.substr(1).c_str(), nullptr), 1) << "63 characters fit";
  RegisterFilterGroup(6, {3});
  RegisterFileSlot(1, nullptr, nullptr, 6, 0);  // already there: refused, slot 1 keeps group 1
  ResetFileDialogs(Owner, nullptr);
  EXPECT_EQ(FindFilterGroup(2), nullptr) << "reset forgets groups";
  EXPECT_EQ(FindFileSlot(2), nullptr) << "and slots";
  // Group 6 has to be registered again, since the reset dropped it, while filter 3 is still in
  // place from before.
  RegisterFilterGroup(6, {3});
  RegisterFileSlot(1, nullptr, nullptr, 6, 0);
  HeadlessAnswerFileDialog(nullptr);
  ChooseFile(1, nullptr, nullptr, ChooseOpen);
  EXPECT_EQ(LastDialog().filter, std::string("Long\0*.abcdefg\0\0", 16)) << "the refused registration left filter 3 whole; filters outlive a reset";
  // 260 characters leave no room for the terminator in a 260-character path buffer.
  EXPECT_EQ(ChooseFile(1, std::string(260, 'p').c_str(), nullptr, ChooseOpen), 0) << "an initial path too long";
}

TEST(FileDialogs, FindFilterByExtension) {
  RegisterAsTheDialogDoes();
  // Filter 2 already lists *.mid, so two filters now claim the extension.
  RegisterFileFilter(7, "Songs", "*.mid", nullptr);
  EXPECT_EQ(FindFilterByExtension("/a/song.mid"), 2) << "the first match wins";
  for (const char* path : {"/a/song.midi", "/a/song.kar", "/a/song.rmi", "/a/song.smf"})
    EXPECT_EQ(FindFilterByExtension(path), 2) << path << ": every pattern of a list counts";
  // The 0 also shows that the *.* of filter 1 doesn't count as a match here; otherwise 1 would
  // come back.
  EXPECT_EQ(FindFilterByExtension("/a/song.mi"), 0) << "a pattern names the whole extension";
  EXPECT_EQ(FindFilterByExtension("/a/song.midis"), 0);
  EXPECT_EQ(FindFilterByExtension("/a/song.MID"), 0) << "case-sensitive";
  EXPECT_EQ(FindFilterByExtension("/a.b/song"), 0) << "the text after the last dot of the whole path";
  EXPECT_EQ(FindFilterByExtension("noext"), 0);
  EXPECT_EQ(FindFilterByExtension(nullptr), 0);
}

// A handler is a plain function with no context argument, so it reports through this global, which
// the test clears before each call it checks.
std::string handled;

// Reads through the callback it is given and returns 7, a value distinct from the usual 0 and 1,
// so the test can tell that ChooseFile passes the handler's result on. The path must contain a
// slash, since the name is taken from after the last one.
int ReadHandler(int slotId, HANDLE file, const char* path, FileIoCallback io, uint32_t flags) {
  char buffer[16] = {};
  DWORD done = 0;
  // Reads at most 15 bytes, so the zero-filled buffer stays terminated.
  io(file, buffer, sizeof buffer - 1, &done, nullptr);
  handled = std::to_string(slotId) + ":" + buffer + ":" + (strrchr(path, '/') + 1) + ":" + std::to_string(flags);
  return 7;
}

TEST(FileDialogs, HandlerGetsTheOpenedFile) {
  RegisterAsTheDialogDoes();
  // Slot 2's group holds only filters 2 and 1, yet this handler runs for note.txt: it is looked up
  // by extension among the registered filters, not within the slot's group.
  RegisterFileFilter(3, "Text", "*.txt", ReadHandler);
  TempDir dir;
  WriteBytes(dir / "note.txt", {'h', 'i'});
  char copy[MAX_PATH] = {};
  handled.clear();
  EXPECT_EQ(ChooseFile(2, (dir / "note.txt").c_str(), copy, ChooseOpen | NoDialog), 7);
  EXPECT_EQ(handled, "2:hi:note.txt:" + std::to_string(ChooseOpen | NoDialog));
  EXPECT_STREQ(copy, (dir / "note.txt").c_str());
  EXPECT_STREQ(FileSlotPath(2), "") << "NoDialog leaves the slot as it was";
  handled.clear();
  EXPECT_EQ(ChooseFile(2, (dir / "note.txt").c_str(), nullptr, ChooseOpen | NoDialog | ExtraArgs, {{ArgHandler, 0, nullptr}}), 1);
  EXPECT_EQ(handled, "") << "a handler named as none is not looked up";
  EXPECT_EQ(ChooseFile(2, (dir / "gone.txt").c_str(), nullptr, ChooseOpen | NoDialog), 0) << "a file that cannot be opened";
}

}  // namespace
