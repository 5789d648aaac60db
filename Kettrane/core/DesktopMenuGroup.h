// DesktopMenuGroup: the kit's group in the desktop's application menu, as freedesktop menu files of
// the user: the entry "Quorvex Client Tool" (applications/), the group "Quorvex Mail"
// (desktop-directories/) under XDG_DATA_HOME, and the menu that puts the one into the other
// (menus/applications-merged/) under XDG_CONFIG_HOME.
#pragma once
#include <string>
#include <utility>

struct DesktopMenuPaths {
  std::string dataHome;    // XDG_DATA_HOME, else $HOME/.local/share
  std::string configHome;  // XDG_CONFIG_HOME, else $HOME/.config

  // From the environment; a relative or empty XDG value is ignored, as the base-directory rules say.
  static DesktopMenuPaths FromEnvironment();

  std::string EntryFile() const;      // the application entry
  std::string DirectoryFile() const;  // the group
  std::string MenuFile() const;       // the menu merge file
};

class DesktopMenuGroup {
 public:
  static constexpr const char* kGroupName = "Quorvex Mail";
  static constexpr const char* kItemName = "Quorvex Client Tool";

  explicit DesktopMenuGroup(DesktopMenuPaths paths) : m_paths(std::move(paths)) {}

  // Writes the three files (folders made as needed) for the program at its absolute path.
  // 0 done, -1 a path that cannot be named in an entry (relative, or holding a control character),
  // -2 a file could not be written; why (when given) then says which and the system's reason.
  int Create(const std::string& programPath, std::string* why = nullptr) const;
  // Removes the three files; missing files are no failure. 0 done, -2 a file stayed (why says which).
  int Delete(std::string* why = nullptr) const;

  // The Exec value that starts the program: its path quoted and escaped for a desktop entry.
  static std::string ExecValue(const std::string& programPath);

 private:
  DesktopMenuPaths m_paths;
};
