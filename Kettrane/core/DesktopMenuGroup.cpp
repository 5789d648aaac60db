// DesktopMenuGroup: the kit's freedesktop menu files.
#include "Kettrane/core/DesktopMenuGroup.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <initializer_list>

#include "Kettrane/core/KitFields.h"

namespace {

// The menu file names the entry and the directory by these file names, so all three files must use
// the same constants.
constexpr const char* kEntryName = "quorvex-kettrane.desktop";
constexpr const char* kDirectoryName = "quorvex-mail.directory";
constexpr const char* kMenuName = "quorvex-mail.menu";
constexpr const char* kIconName = "mail-send-receive";

// Uses HOME only when it is absolute, else the home folder the password database gives for the
// real user id, else "/", so it never returns an empty string.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// Example: with XDG_DATA_HOME unset and HOME=/home/u, XdgFolder("XDG_DATA_HOME", ".local/share")
// gives /home/u/.local/share.
std::string XdgFolder(const char* variable, const char* fallbackBelowHome) {
  const char* value = std::getenv(variable);
  if (value && *value == '/') return value;
  return HomeFolder() + "/" + fallbackBelowHome;
}

// mkdir -p; true when the folder exists afterwards.
bool MakeFolders(const std::string& path) {
  // Creates each prefix that ends before a slash, then the whole path; the search starts at index
  // 1 so the root "/" alone is never a part. For "/a/b" it makes "/a", then "/a/b" (find gives
  // npos, and substr takes the whole string).
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  // EEXIST is also reported when a file that is not a folder has the name, so stat confirms a
  // folder is really there.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// For "/x/y/f.desktop" this gives "/x/y".
std::string FolderOf(const std::string& file) { return file.substr(0, file.rfind('/')); }

// Writes the file whole or not at all: a temporary file beside it, then a rename.
bool WriteFile(const std::string& path, const std::string& text) {
  if (!MakeFolders(FolderOf(path))) return false;
  // mkostemp replaces the six X's with a unique suffix and creates the file; keeping it in the
  // target's folder lets rename replace the target in one step on the same file system.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp creates the file readable by its owner only, so the mode is widened to 0644 before
  // any text is written.
  bool ok = ::fchmod(fd, 0644) == 0;
  const char* p = text.data();
  size_t left = text.size();
  while (ok && left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as a failure, so the loop cannot spin forever; partial writes
    // advance p and shrink left.
    if (n <= 0) {
      ok = false;
    } else {
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // close can report a write error held back until then, so it is checked before the rename makes
  // the file visible.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    // errno is saved because unlink may change it, and Create reports strerror(errno) after a
    // failed write.
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
  }
  return ok;
}

// Every line, the last one included, ends in "\n".
std::string Lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A file that is already gone counts as removed, so Delete succeeds when run twice.
bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace

DesktopMenuPaths DesktopMenuPaths::FromEnvironment() {
  return {XdgFolder("XDG_DATA_HOME", ".local/share"), XdgFolder("XDG_CONFIG_HOME", ".config")};
}

std::string DesktopMenuPaths::EntryFile() const { return dataHome + "/applications/" + kEntryName; }
std::string DesktopMenuPaths::DirectoryFile() const {
  return dataHome + "/desktop-directories/" + kDirectoryName;
}
std::string DesktopMenuPaths::MenuFile() const {
  return configHome + "/menus/applications-merged/" + kMenuName;
}

// Example: /opt/a b$c becomes "/opt/a b\$c" in quotes, then each backslash doubles, giving "/opt/a
// b\\$c"; /x%y becomes "/x%%y".
std::string DesktopMenuGroup::ExecValue(const std::string& programPath) {
  // The argument in double quotes with ", `, $ and \ escaped by a backslash; then the value's own
  // escape of the backslash, and %% for a percent sign (the field-code escape).
  std::string quoted = "\"";
  for (char c : programPath) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '%')
      value += "%%";
    else
      value += c;
  }
  return value;
}

int DesktopMenuGroup::Create(const std::string& programPath, std::string* why) const {
  if (programPath.empty() || programPath[0] != '/' || HasControlCharacter(programPath)) {
    if (why) *why = "the program's path cannot be named in a menu entry: " + programPath;
    return -1;
  }
  const std::string entry = Lines({
      "[Desktop Entry]",
      "Type=Application",
      "Version=1.0",
      std::string("Name=") + kItemName,
      "Comment=Change the password or the forwarding of your mailbox",
      "Exec=" + ExecValue(programPath),
      std::string("Icon=") + kIconName,
      "Terminal=false",
      "Categories=Network;Email;",
  });
  const std::string directory = Lines({
      "[Desktop Entry]",
      "Type=Directory",
      "Version=1.0",
      std::string("Name=") + kGroupName,
      std::string("Icon=") + kIconName,
  });
  const std::string menu = Lines({
      "<!DOCTYPE Menu PUBLIC \"-//freedesktop//DTD Menu 1.0//EN\"",
      " \"http://www.freedesktop.org/standards/menu-spec/1.0/menu.dtd\">",
      "<Menu>",
      "  <Name>Applications</Name>",
      "  <Menu>",
      std::string("    <Name>") + kGroupName + "</Name>",
      std::string("    <Directory>") + kDirectoryName + "</Directory>",
      "    <Include>",
      std::string("      <Filename>") + kEntryName + "</Filename>",
      "    </Include>",
      "  </Menu>",
      "</Menu>",
  });
  // The menu file, which names the other two, is written last; the first failure stops the loop
  // with -2 and leaves any files already written in place.
  for (const auto& [path, text] : {std::pair{m_paths.EntryFile(), &entry}, std::pair{m_paths.DirectoryFile(), &directory},
                                   std::pair{m_paths.MenuFile(), &menu}}) {
    if (!WriteFile(path, *text)) {
      if (why) *why = "cannot write " + path + ": " + std::strerror(errno);
      return -2;
    }
  }
  return 0;
}

int DesktopMenuGroup::Delete(std::string* why) const {
  bool ok = true;
  // The menu file goes first so nothing refers to a removed entry; later files are still tried
  // after a failure, and why keeps only the first failure.
  for (const std::string& path : {m_paths.MenuFile(), m_paths.EntryFile(), m_paths.DirectoryFile()}) {
    if (RemoveFile(path)) continue;
    if (why && ok) *why = "cannot remove " + path + ": " + std::strerror(errno);
    ok = false;
  }
  return ok ? 0 : -2;
}
