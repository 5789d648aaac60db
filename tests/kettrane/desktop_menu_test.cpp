// The kit's menu group as freedesktop files: where they go, what they say, the Exec quoting, and
// removal. (Validation with desktop-file-validate runs on the real program: kettrane_menu_test.py.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Kettrane/core/DesktopMenuGroup.h"
#include "support/FileText.h"
#include "support/ScopedTempDir.h"

namespace {

// Uses stat rather than opening the path, so folders and unreadable files count as present; any
// stat failure, not only a missing path, counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Sets one environment variable, or unsets it when the value is null, for the lifetime of the
// object, and puts back the earlier state on destruction. Only the name pointer is stored, so it
// must outlive the object, which the string literals used here do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    // The old value is copied before setenv because a later setenv may overwrite what getenv
    // returned. m_had tells an unset variable apart from one set to the empty string.
    if (const char* old = std::getenv(name)) m_old = old, m_had = true;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_had)
      ::setenv(m_name, m_old.c_str(), 1);
    else
      ::unsetenv(m_name);
  }

 private:
  const char* m_name;
  std::string m_old;
  bool m_had = false;
};

// HOME is fixed so the fallback folders are predictable. An unset, empty or relative XDG value
// falls back to HOME/.local/share and HOME/.config, while an absolute one is used as given.
TEST(DesktopMenuTest, PathsFromTheEnvironment) {
  ScopedEnv home("HOME", "/home/kit");
  struct Case {
    const char* data;
    const char* config;
    const char* dataHome;
    const char* configHome;
  } cases[] = {
      {"/x/data", "/x/config", "/x/data", "/x/config"},
      {nullptr, nullptr, "/home/kit/.local/share", "/home/kit/.config"},
      {"", "", "/home/kit/.local/share", "/home/kit/.config"},
      {"relative/data", "./config", "/home/kit/.local/share", "/home/kit/.config"},
  };
  for (const Case& c : cases) {
    // Both variables are restored at the end of each iteration, so every case starts from the
    // environment as it was before the loop.
    ScopedEnv data("XDG_DATA_HOME", c.data);
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    const DesktopMenuPaths paths = DesktopMenuPaths::FromEnvironment();
    EXPECT_EQ(c.dataHome, paths.dataHome);
    EXPECT_EQ(c.configHome, paths.configHome);
    // The three files are derived from the two folders. For example, data folder /x/data gives
    // /x/data/applications/quorvex-kettrane.desktop.
    EXPECT_EQ(std::string(c.dataHome) + "/applications/quorvex-kettrane.desktop", paths.EntryFile());
    EXPECT_EQ(std::string(c.dataHome) + "/desktop-directories/quorvex-mail.directory", paths.DirectoryFile());
    EXPECT_EQ(std::string(c.configHome) + "/menus/applications-merged/quorvex-mail.menu", paths.MenuFile());
  }
}

// The expected values are raw strings holding the Exec text. The path is wrapped in double quotes;
// a quote, dollar or backquote gets a backslash, and that backslash is written doubled; a
// backslash in the path becomes four; a percent sign is doubled, so 100%u becomes 100%%u.
TEST(DesktopMenuTest, ExecQuoting) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/kettrane", R"("/usr/bin/kettrane")"},
      {"/opt/my kit/kettrane", R"("/opt/my kit/kettrane")"},
      {"/opt/a\"b/k", R"("/opt/a\\"b/k")"},
      {"/opt/$HOME/`x`/k", R"("/opt/\\$HOME/\\`x\\`/k")"},
      {"/opt/back\\slash/k", R"("/opt/back\\\\slash/k")"},
      {"/opt/100%u/k", R"("/opt/100%%u/k")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.exec, DesktopMenuGroup::ExecValue(c.path)) << c.path;
}

TEST(DesktopMenuTest, CreateWritesTheGroupAndDeleteRemovesIt) {
  ScopedTempDir dir;
  // The folders are not made by the test, so Create must make them itself.
  const DesktopMenuPaths paths{dir.file("data"), dir.file("config")};
  DesktopMenuGroup group(paths);
  // Create returns 0 on success. The searches include the newlines around each line, so only a
  // whole Name or Exec line matches.
  ASSERT_EQ(0, group.Create("/opt/kit/kettrane"));
  const std::string entry = FileText(paths.EntryFile());
  EXPECT_NE(std::string::npos, entry.find("\nName=Quorvex Client Tool\n")) << entry;
  EXPECT_NE(std::string::npos, entry.find("\nExec=\"/opt/kit/kettrane\"\n")) << entry;
  EXPECT_NE(std::string::npos, FileText(paths.DirectoryFile()).find("\nName=Quorvex Mail\n"));
  const std::string menu = FileText(paths.MenuFile());
  EXPECT_NE(std::string::npos, menu.find("<Name>Quorvex Mail</Name>")) << menu;
  EXPECT_NE(std::string::npos, menu.find("<Directory>quorvex-mail.directory</Directory>")) << menu;
  EXPECT_NE(std::string::npos, menu.find("<Filename>quorvex-kettrane.desktop</Filename>")) << menu;

  // A second setup replaces the files (a moved program gets its new path).
  ASSERT_EQ(0, group.Create("/usr/local/bin/kettrane"));
  EXPECT_NE(std::string::npos, FileText(paths.EntryFile()).find("\nExec=\"/usr/local/bin/kettrane\"\n"));

  // Delete returns 0, and afterwards none of the three files exists.
  EXPECT_EQ(0, group.Delete());
  for (const std::string& f : {paths.EntryFile(), paths.DirectoryFile(), paths.MenuFile()})
    EXPECT_FALSE(Exists(f)) << f;
  // Removing what is not there is no failure.
  EXPECT_EQ(0, group.Delete());
}

// Empty, bare and ./-relative paths, and paths holding a newline or tab, are refused with -1
// before any folder is made.
TEST(DesktopMenuTest, RefusedProgramPathsWriteNothing) {
  ScopedTempDir dir;
  const DesktopMenuPaths paths{dir.file("data"), dir.file("config")};
  DesktopMenuGroup group(paths);
  // The newline case would otherwise put a second Exec line into the entry file.
  for (const char* path : {"", "kettrane", "./kettrane", "/opt/kit\nExec=/bin/evil/kettrane", "/opt/\tk"}) {
    EXPECT_EQ(-1, group.Create(path)) << path;
    EXPECT_FALSE(Exists(dir.file("data"))) << path;
  }
}

// A regular file stands where the folders' parent should be, so no folder can be made below it.
// Create reports this as -2, distinct from the -1 of a refused path.
TEST(DesktopMenuTest, UnwritableFolderIsAFailure) {
  ScopedTempDir dir;
  std::ofstream(dir.file("plain")) << "a file where a folder should be";
  DesktopMenuGroup group(DesktopMenuPaths{dir.file("plain/data"), dir.file("plain/config")});
  EXPECT_EQ(-2, group.Create("/opt/kit/kettrane"));
}

}  // namespace
