// The desktop program as it is installed and packaged: its command line without a display, the
// tree `cmake --install` lays down, checked by the desktop's own validators and tools beside a MIDI
// player, one version everywhere, and the two packages with their linter.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testutil.h"
#include "ui/pictures.h"

namespace {

constexpr const char* AppId = QS_APP_ID;

bool Found(const char* tool) { return Shell(std::string("command -v ") + tool).status == 0; }

void WriteText(const std::string& path, const std::string& text) { WriteBytes(path, Bytes(text.begin(), text.end())); }

// The value of a key of a desktop entry's main group, or empty.
std::string EntryValue(const std::string& entry, const std::string& key) {
  size_t at = entry.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 2;
  return entry.substr(at, entry.find('\n', at) - at);
}

// The texts of every <element>...</element> in an XML text, in order.
std::vector<std::string> Elements(const std::string& xml, const std::string& element) {
  std::vector<std::string> found;
  const std::string open = "<" + element + ">", close = "</" + element + ">";
  for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
    at += open.size();
    found.push_back(xml.substr(at, xml.find(close, at) - at));
  }
  return found;
}

// Installs the build into a fresh folder under /usr, as a package would lay it down.
struct Installed {
  TempDir root;  // DESTDIR
  Result result;  // what cmake --install said
  Installed() : result(Shell("DESTDIR=" + Quote(root.path) + " " + Quote(QS_CMAKE) + " --install " + Quote(QS_BUILD_DIR) + " --prefix /usr")) {}
  std::string operator/(const std::string& path) const { return root / ("usr/" + path); }
};

// The dialog program run with no display, its settings kept in a scratch home.
struct WithoutDisplay {
  TempDir home;  // HOME and XDG_CONFIG_HOME
  Result Run(const std::string& arguments) const {
    return Shell("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME=" + Quote(home.path) + " XDG_CONFIG_HOME=" +
                 Quote(home / "config") + " " + Quote(QS_GUI_PATH) + " " + arguments);
  }
};

TEST(Desktop, HelpAndVersionNeedNoDisplay) {
  WithoutDisplay program;
  Result help = program.Run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: quillstave [FILE|FOLDER]...\n", 0), 0u) << help.out;
  Result version = program.Run("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quillstave " QS_VERSION "\n");
}

// Without a display the program says so and leaves no trace: no settings file, no lock.
TEST(Desktop, WithoutADisplayTheDialogWritesNothing) {
  WithoutDisplay program;
  for (const std::string& arguments : std::vector<std::string>{"", Quote(program.home / "song.mid")}) {
    Result run = program.Run(arguments);
    EXPECT_EQ(run.status, 1) << arguments;
    EXPECT_EQ(run.err, "quillstave: no display to show the window on; to convert from a terminal, use quillstave-convert --help\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ListFolder(program.home.path), std::vector<std::string>{}) << arguments;
  }
}

TEST(Desktop, InstallLaysDownEveryFile) {
  Installed tree;
  ASSERT_EQ(tree.result.status, 0) << tree.result.err;
  const std::string id = AppId;
  std::vector<std::string> files = {"bin/quillstave", "bin/quillstave-convert", "share/applications/" + id + ".desktop",
                                    "share/metainfo/" + id + ".metainfo.xml", "share/man/man1/quillstave.1.gz",
                                    "share/man/man1/quillstave-convert.1.gz", "share/doc/quillstave/copyright",
                                    "share/doc/quillstave-convert/copyright", "share/doc/quillstave/changelog.gz",
                                    "share/doc/quillstave-convert/changelog.gz", "share/icons/hicolor/scalable/apps/" + id + ".svg",
                                    "share/mime/packages/" + id + ".xml", "share/kio/servicemenus/" + id + ".desktop",
                                    "share/Thunar/sendto/" + id + ".desktop"};
  for (int size : ThemeIconSizes)
    files.push_back("share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/" + AppId + ".png");
  for (const std::string& f : files) EXPECT_TRUE(PathExists(tree / f)) << f;
  EXPECT_NE(ReadText(tree / "share/doc/quillstave/copyright").find("License: MIT"), std::string::npos);
}

// The MIDI types the converter is offered for.
constexpr const char* SongTypes = "audio/midi;audio/x-midi;audio/rmid;";

TEST(Desktop, EntriesTakeFilesAndPassTheirValidator) {
  Installed tree;
  ASSERT_EQ(tree.result.status, 0) << tree.result.err;
  const std::string path = tree / ("share/applications/" + std::string(AppId) + ".desktop"), entry = ReadText(path);
  EXPECT_EQ(EntryValue(entry, "Exec"), "quillstave %F") << "files from the desktop reach the program";
  EXPECT_EQ(EntryValue(entry, "MimeType"), "") << "an application entry that lists a type may become its default opener";
  EXPECT_EQ(EntryValue(entry, "StartupWMClass"), "quillstave") << "the window's class, by which docks find its launcher";
  EXPECT_EQ(EntryValue(entry, "Icon"), AppId) << "the icon's installed name";
  EXPECT_NE(EntryValue(entry, "Comment"), "");
  EXPECT_NE(EntryValue(entry, "Categories").find("Audio;"), std::string::npos);
  // The file managers' actions: KDE's service menu runs its action, Xfce's "Send To" entry itself.
  const std::string menu = ReadText(tree / ("share/kio/servicemenus/" + std::string(AppId) + ".desktop"));
  const std::string sendTo = tree / ("share/Thunar/sendto/" + std::string(AppId) + ".desktop");
  EXPECT_EQ(EntryValue(menu, "Type"), "Service");
  EXPECT_EQ(EntryValue(menu, "MimeType"), SongTypes);
  const std::string action = EntryValue(menu, "Actions");
  ASSERT_NE(action, "");
  const size_t group = menu.find("\n[Desktop Action " + action.substr(0, action.find(';')) + "]\n");
  ASSERT_NE(group, std::string::npos) << menu;
  EXPECT_EQ(EntryValue(menu.substr(group), "Exec"), "quillstave %F");
  EXPECT_EQ(EntryValue(ReadText(sendTo), "MimeType"), SongTypes);
  EXPECT_EQ(EntryValue(ReadText(sendTo), "Exec"), "quillstave %F");
  if (!Found("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
  for (const std::string& file : {path, sendTo}) {
    Result check = Shell("desktop-file-validate " + Quote(file));
    EXPECT_EQ(check.status, 0) << file;
    EXPECT_EQ(check.out + check.err, "") << "no error, warning or hint";
  }
}

// Starts an X server of its own and the dialog program on it, waits for the About box (a window
// named "About...") and prints its WM_CLASS, then stops both. Arguments: a scratch folder, the program.
constexpr const char* ShowAboutBoxOnX = R"(set -u
dir=$1; program=$2
exec 3>"$dir/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x900x24 >"$dir/server.log" 2>&1 &
server=$!
for i in $(seq 300); do [ -s "$dir/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n 1 "$dir/display")
env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$dir" XDG_CONFIG_HOME="$dir/config" "$program" >"$dir/program.log" 2>&1 &
shown=$!
window=
for i in $(seq 300); do
  window=$(xwininfo -root -tree 2>/dev/null | awk '/"About\.\.\."/ {print $1; exit}')
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] && xprop -id "$window" WM_CLASS
kill $shown; wait $shown
kill $server; wait $server
exit 0
)";

// On an X display the window's class is the one its desktop entry names, by which docks and task
// bars show the window under the launcher's icon.
TEST(Desktop, TheWindowsClassIsTheOneItsEntryNames) {
  if (!Found("Xvfb") || !Found("xwininfo") || !Found("xprop")) GTEST_SKIP() << "xvfb or x11-utils is not installed";
  Installed tree;
  ASSERT_EQ(tree.result.status, 0) << tree.result.err;
  const std::string entry = ReadText(tree / ("share/applications/" + std::string(AppId) + ".desktop"));
  TempDir scratch;
  WriteText(scratch / "show.sh", ShowAboutBoxOnX);
  Result shown = Shell("bash " + Quote(scratch / "show.sh") + " " + Quote(scratch.path) + " " + Quote(tree / "bin/quillstave"));
  const std::string wmClass = EntryValue(entry, "StartupWMClass");
  ASSERT_NE(wmClass, "") << "the entry names the window's class";
  EXPECT_EQ(shown.out, "WM_CLASS(STRING) = \"quillstave\", \"" + wmClass + "\"\n") << shown.err << ReadText(scratch / "program.log");
}

// The desktop of a user with the packages installed beside a MIDI player, as the packages' triggers
// leave it: each folder's MIME cache and the MIME database made, in a scratch home.
struct BesidePlayer {
  Installed tree;  // the packages' files
  TempDir other, home;  // a folder of other packages' data, the user's home
  std::string env;  // the environment the desktop's tools run in
  explicit BesidePlayer(bool ownFolder) {
    const std::string player = (ownFolder ? other.path : tree / "share") + "/applications/org.example.Player.desktop";
    Shell("mkdir -p " + Quote(other / "applications") + " " + Quote(home / "data") + " " + Quote(home / "config"));
    WriteText(player, "[Desktop Entry]\nType=Application\nName=Player\nExec=true %U\nMimeType=audio/midi;audio/x-midi;audio/rmid;\n");
    // The packages' folder comes first, where an entry of ours that listed the types would win.
    env = "env -i PATH=/usr/bin:/bin HOME=" + Quote(home.path) + " XDG_DATA_HOME=" + Quote(home / "data") + " XDG_CONFIG_HOME=" +
          Quote(home / "config") + " XDG_DATA_DIRS=" + Quote(tree / "share") + ":" + Quote(other.path) + ":/usr/share ";
    for (const std::string& folder : {tree / "share/applications", other / "applications"}) Shell("update-desktop-database " + Quote(folder));
    Shell("update-mime-database " + Quote(tree / "share/mime"));
  }
  Result Run(const std::string& command) const { return Shell(env + command); }
};

TEST(Desktop, MidiFilesKeepTheirPlayerAndOfferTheConverter) {
  if (!Found("xdg-mime") || !Found("gio") || !Found("update-desktop-database") || !Found("update-mime-database"))
    GTEST_SKIP() << "xdg-utils, libglib2.0-bin, desktop-file-utils or shared-mime-info is not installed";
  for (bool ownFolder : {true, false}) {
    SCOPED_TRACE(ownFolder ? "the player in a folder of its own" : "the player beside the converter");
    BesidePlayer desktop(ownFolder);
    ASSERT_EQ(desktop.tree.result.status, 0) << desktop.tree.result.err;
    for (const char* type : {"audio/midi", "audio/x-midi", "audio/rmid"}) {
      EXPECT_EQ(desktop.Run("xdg-mime query default " + std::string(type)).out, "org.example.Player.desktop\n") << type;
      const std::string gio = desktop.Run("gio mime " + std::string(type)).out;
      const std::string first = gio.substr(0, gio.find('\n'));
      EXPECT_TRUE(first.rfind("Default application for ", 0) == 0 && first.ends_with(": org.example.Player.desktop")) << gio;
      EXPECT_EQ(gio.find(AppId), std::string::npos) << gio;
    }
    // What the desktop makes of a song and of one in a RIFF wrapper, by name and by content.
    const std::string riff = std::string("RIFF\x14\0\0\0RMIDdata", 16) + std::string(8, '\0');
    WriteBytes(desktop.home / "song.mid", ReadBytes(QS_TEST_DATA "/waltz-format0.mid"));
    WriteBytes(desktop.home / "song.rmi", Bytes(riff.begin(), riff.end()));
    WriteBytes(desktop.home / "unnamed", Bytes(riff.begin(), riff.end()));
    for (const char* file : {"song.mid", "song.rmi", "unnamed"}) {
      const std::string info = desktop.Run("gio info -a standard::content-type " + Quote(desktop.home / file)).out;
      const size_t at = info.find("standard::content-type: ");
      ASSERT_NE(at, std::string::npos) << info;
      const std::string type = info.substr(at + 24, info.find('\n', at) - at - 24);
      EXPECT_NE(std::string(SongTypes).find(type + ";"), std::string::npos) << file << " is typed " << type << ", which the actions take";
    }
  }
}

TEST(Desktop, AppStreamDataMatchesTheEntryAndPassesItsValidator) {
  Installed tree;
  ASSERT_EQ(tree.result.status, 0) << tree.result.err;
  const std::string path = tree / ("share/metainfo/" + std::string(AppId) + ".metainfo.xml"), xml = ReadText(path);
  EXPECT_EQ(Elements(xml, "id"), std::vector<std::string>{AppId});
  EXPECT_NE(xml.find(std::string(">") + AppId + ".desktop</launchable>"), std::string::npos) << "launched through the installed entry";
  std::string types;
  for (const std::string& t : Elements(xml, "mediatype")) types += t + ";";
  EXPECT_EQ(types, SongTypes) << "the MIME types the converter is offered for";
  EXPECT_NE(xml.find("<release version=\"" QS_VERSION "\" date=\"2026-12-22\">"), std::string::npos) << "the one version";
  EXPECT_NE(xml.find("<screenshot type=\"default\">"), std::string::npos);
  if (!Found("appstreamcli")) GTEST_SKIP() << "appstreamcli is not installed";
  Result check = Shell("appstreamcli validate --no-net " + Quote(path));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out.find("W:"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("E:"), std::string::npos) << check.out;
}

TEST(Desktop, ManPagesRenderWithoutWarnings) {
  Installed tree;
  ASSERT_EQ(tree.result.status, 0) << tree.result.err;
  if (!Found("man")) GTEST_SKIP() << "man is not installed";
  for (const char* page : {"quillstave", "quillstave-convert"}) {
    Result shown = Shell("MANWIDTH=80 man --warnings -l " + Quote(tree / ("share/man/man1/" + std::string(page) + ".1.gz")));
    EXPECT_EQ(shown.status, 0) << page;
    EXPECT_EQ(shown.err, "") << page << ": no formatter warning";
    EXPECT_NE(shown.out.find("NAME"), std::string::npos) << page;
    EXPECT_NE(shown.out.find(std::string(page) + " -"), std::string::npos) << page << ": named in its NAME section";
    EXPECT_NE(shown.out.find("Quillstave " QS_VERSION), std::string::npos) << page << ": the one version";
  }
}

// Both programs and the changelog say the version the packages are made with.
TEST(Desktop, ProgramsAndChangelogSayOneVersion) {
  EXPECT_EQ(Shell(Quote(QS_CLI_PATH) + " --version").out, "quillstave-convert " QS_VERSION "\n");
  EXPECT_EQ(WithoutDisplay().Run("--version").out, "quillstave " QS_VERSION "\n");
  Installed tree;
  ASSERT_EQ(tree.result.status, 0) << tree.result.err;
  for (const char* package : {"quillstave", "quillstave-convert"}) {
    const std::string changelog = Shell("gzip -dc " + Quote(tree / ("share/doc/" + std::string(package) + "/changelog.gz"))).out;
    EXPECT_EQ(changelog.rfind("quillstave (" QS_VERSION ") ", 0), 0u) << package << ": " << changelog;
  }
}

// The package files made by cpack in a folder, by package name.
struct Packages {
  TempDir folder;  // cpack's output
  Result result;  // what cpack said
  Packages() : result(Shell(Quote(QS_CPACK) + " -G DEB --config " + Quote(std::string(QS_BUILD_DIR) + "/CPackConfig.cmake") + " -B " + Quote(folder.path))) {}
  std::string Deb(const std::string& name) const {
    for (const std::string& f : ListFolder(folder.path))
      if (f.rfind(name + "_", 0) == 0 && f.size() > 4 && f.substr(f.size() - 4) == ".deb") return folder / f;
    return {};
  }
};

TEST(Desktop, TwoPackagesAndTheCommandLineOneIsFreeOfQt) {
  if (!Found("dpkg-deb") || !Found("dpkg-shlibdeps")) GTEST_SKIP() << "dpkg-dev is not installed";
  Packages made;
  ASSERT_EQ(made.result.status, 0) << made.result.out << made.result.err;
  const std::string cli = made.Deb("quillstave-convert"), gui = made.Deb("quillstave");
  ASSERT_NE(cli, "");
  ASSERT_NE(gui, "");
  const std::string cliDepends = Shell("dpkg-deb -f " + Quote(cli) + " Depends").out, guiDepends = Shell("dpkg-deb -f " + Quote(gui) + " Depends").out;
  EXPECT_NE(cliDepends.find("libc6"), std::string::npos) << "computed from the binary: " << cliDepends;
  EXPECT_EQ(cliDepends.find("qt"), std::string::npos) << cliDepends;
  EXPECT_NE(guiDepends.find("libqt6widgets6"), std::string::npos) << guiDepends;
  auto contents = [](const std::string& deb) {
    std::vector<std::string> files;
    std::string listing = Shell("dpkg-deb -c " + Quote(deb) + " | awk '$1 !~ /^d/ {print $6}' | sort").out;
    for (size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1) files.push_back(listing.substr(at, end - at));
    return files;
  };
  EXPECT_EQ(contents(cli), (std::vector<std::string>{"./usr/bin/quillstave-convert", "./usr/share/doc/quillstave-convert/changelog.gz",
                                                      "./usr/share/doc/quillstave-convert/copyright",
                                                      "./usr/share/man/man1/quillstave-convert.1.gz"}));
  const std::vector<std::string> desktop = contents(gui);
  for (const std::string& f : {std::string("./usr/bin/quillstave"), std::string("./usr/share/applications/") + AppId + ".desktop",
                               std::string("./usr/share/doc/quillstave/copyright"), std::string("./usr/share/man/man1/quillstave.1.gz")})
    EXPECT_NE(std::find(desktop.begin(), desktop.end(), f), desktop.end()) << f;
  EXPECT_EQ(std::find(desktop.begin(), desktop.end(), "./usr/bin/quillstave-convert"), desktop.end()) << "each file in one package";
  for (const std::string& deb : {cli, gui}) EXPECT_EQ(Shell("dpkg-deb -f " + Quote(deb) + " Version").out, QS_VERSION "\n") << deb;
  if (!Found("lintian")) GTEST_SKIP() << "lintian is not installed";
  // No error or warning; of the notes, none on what stripping leaves behind, nor on hardening
  // where the build is one for release (a debugging build has no checked calls).
  Result lint = Shell("lintian --tag-display-limit 0 -I " + Quote(cli) + " " + Quote(gui));
  for (const char* said : {"E: ", "W: ", "unneeded-section", "unstripped", QS_HARDENED ? "hardening-" : "E: "})
    EXPECT_EQ(lint.out.find(said), std::string::npos) << said << " in\n" << lint.out;
  EXPECT_NE(lint.status, 127) << lint.err;
}

}  // namespace
