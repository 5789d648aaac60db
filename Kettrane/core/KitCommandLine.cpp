// The client kit's command line and translation search.
#include "Kettrane/core/KitCommandLine.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

const char kKitUsage[] =
    "usage: kettrane                      the dialog: change your mailbox's password or forwarding\n"
    "       kettrane setup | install      add the kit to the desktop's menu (\"Quorvex Mail\")\n"
    "       kettrane remove | uninstall   take it off the menu again\n"
    "       kettrane --help\n"
    "The dialog logs in to the mail server's POP3 port 110 with your mailbox's name and password and\n"
    "sends the change there (kettrane-exchange --port N does the same exchanges from a shell, for a\n"
    "server on another port). It needs a display (DISPLAY or WAYLAND_DISPLAY).\n";

KitCommand KitCommandOf(int argc, const char* const* argv) {
  // Zero or one argv entries mean no argument; more than one argument is always a usage error.
  if (argc <= 1) return KitCommand::ShowDialog;
  if (argc != 2 || !argv[1]) return KitCommand::UsageError;
  const char* arg = argv[1];
  if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) return KitCommand::Help;
  // strcasecmp lets "Setup" or "INSTALL" match, while "--help" and "-h" must match exactly.
  if (::strcasecmp(arg, "setup") == 0 || ::strcasecmp(arg, "install") == 0) return KitCommand::Setup;
  if (::strcasecmp(arg, "remove") == 0 || ::strcasecmp(arg, "uninstall") == 0) return KitCommand::Remove;
  return KitCommand::UsageError;
}

std::string KitProgramPath() {
  std::string path(4096, '\0');
  // readlink does not end the text with a NUL and truncates without error; a result filling the
  // whole buffer may be cut short, so it gives "".
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return {};
  path.resize(static_cast<size_t>(n));
  return path;
}

std::vector<std::string> KitTranslationFiles(const std::string& programFolder,
                                             const std::string& localeName) {
  std::vector<std::string> files;
  if (programFolder.empty() || programFolder[0] != '/') return files;
  std::vector<std::string> names{"kettrane.qm"};
  // Only plain locale names (letters, digits, '_', '-') become part of a file name.
  bool plain = !localeName.empty();
  for (char c : localeName)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) plain = false;
  if (plain) {
    names.push_back("kettrane_" + localeName + ".qm");
    // Example: "de_DE" adds kettrane_de_DE.qm, then kettrane_de.qm; cut > 0 keeps "_DE" from
    // giving "kettrane_.qm", and "de" alone adds only kettrane_de.qm.
    const size_t cut = localeName.find_first_of("_-");
    if (cut != std::string::npos && cut > 0) names.push_back("kettrane_" + localeName.substr(0, cut) + ".qm");
  }
  // Folders form the outer loop, so every name in the program's own translations folder is tried
  // before the shared one; "de_DE" yields six paths.
  for (const char* folder : {"/translations/", "/../share/kettrane/translations/"})
    for (const std::string& name : names) files.push_back(programFolder + folder + name);
  return files;
}
