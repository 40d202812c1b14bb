// The desktop program as it is installed and packaged: its command line without a display, the
// tree `cmake --install` lays down, checked by the desktop's own validators, and the two packages.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testutil.h"
#include "ui/pictures.h"

namespace {

constexpr const char* AppId = QS_APP_ID;

bool Found(const char* tool) { return Shell(std::string("command -v ") + tool).status == 0; }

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

TEST(Desktop, HelpAndVersionNeedNoDisplay) {
  const std::string program = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + Quote(QS_GUI_PATH);
  Result help = Shell(program + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: quillstave [FILE|FOLDER]...\n", 0), 0u) << help.out;
  Result version = Shell(program + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quillstave 1.00\n");
}

TEST(Desktop, InstallLaysDownEveryFile) {
  Installed tree;
  ASSERT_EQ(tree.result.status, 0) << tree.result.err;
  std::vector<std::string> files = {"bin/quillstave", "bin/quillstave-convert", "share/applications/" + std::string(AppId) + ".desktop",
                                    "share/metainfo/" + std::string(AppId) + ".metainfo.xml", "share/man/man1/quillstave.1.gz",
                                    "share/man/man1/quillstave-convert.1.gz", "share/doc/quillstave/copyright",
                                    "share/doc/quillstave-convert/copyright", "share/icons/hicolor/scalable/apps/" + std::string(AppId) + ".svg"};
  for (int size : ThemeIconSizes)
    files.push_back("share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/" + AppId + ".png");
  for (const std::string& f : files) EXPECT_TRUE(PathExists(tree / f)) << f;
  EXPECT_NE(ReadText(tree / "share/doc/quillstave/copyright").find("License: MIT"), std::string::npos);
}

TEST(Desktop, DesktopEntryOpensMidiFilesAndPassesItsValidator) {
  Installed tree;
  ASSERT_EQ(tree.result.status, 0) << tree.result.err;
  const std::string path = tree / ("share/applications/" + std::string(AppId) + ".desktop"), entry = ReadText(path);
  EXPECT_EQ(EntryValue(entry, "Exec"), "quillstave %F") << "files from the desktop reach the program";
  EXPECT_EQ(EntryValue(entry, "MimeType"), "audio/midi;audio/x-midi;audio/rmid;");
  EXPECT_EQ(EntryValue(entry, "Icon"), AppId) << "the icon's installed name";
  EXPECT_NE(EntryValue(entry, "Comment"), "");
  EXPECT_NE(EntryValue(entry, "Categories").find("Audio;"), std::string::npos);
  if (!Found("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
  Result check = Shell("desktop-file-validate " + Quote(path));
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out + check.err, "") << "no error, warning or hint";
}

TEST(Desktop, AppStreamDataMatchesTheEntryAndPassesItsValidator) {
  Installed tree;
  ASSERT_EQ(tree.result.status, 0) << tree.result.err;
  const std::string path = tree / ("share/metainfo/" + std::string(AppId) + ".metainfo.xml"), xml = ReadText(path);
  const std::string entry = ReadText(tree / ("share/applications/" + std::string(AppId) + ".desktop"));
  EXPECT_EQ(Elements(xml, "id"), std::vector<std::string>{AppId});
  EXPECT_NE(xml.find(std::string(">") + AppId + ".desktop</launchable>"), std::string::npos) << "launched through the installed entry";
  std::string types;
  for (const std::string& t : Elements(xml, "mediatype")) types += t + ";";
  EXPECT_EQ(types, EntryValue(entry, "MimeType")) << "the same MIME types as the desktop entry";
  EXPECT_NE(xml.find("<release version=\"1.0.0\" date=\"2026-12-22\">"), std::string::npos);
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
  EXPECT_EQ(contents(cli), (std::vector<std::string>{"./usr/bin/quillstave-convert", "./usr/share/doc/quillstave-convert/copyright",
                                                      "./usr/share/man/man1/quillstave-convert.1.gz"}));
  const std::vector<std::string> desktop = contents(gui);
  for (const std::string& f : {std::string("./usr/bin/quillstave"), std::string("./usr/share/applications/") + AppId + ".desktop",
                               std::string("./usr/share/doc/quillstave/copyright"), std::string("./usr/share/man/man1/quillstave.1.gz")})
    EXPECT_NE(std::find(desktop.begin(), desktop.end(), f), desktop.end()) << f;
  EXPECT_EQ(std::find(desktop.begin(), desktop.end(), "./usr/bin/quillstave-convert"), desktop.end()) << "each file in one package";
}

}  // namespace
