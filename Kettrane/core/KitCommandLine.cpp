// The client kit's command line and translation search.
#include "Kettrane/core/KitCommandLine.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>

KitCommand KitCommandOf(int argc, const char* const* argv) {
  if (argc != 2 || !argv[1]) return KitCommand::ShowDialog;
  const char* arg = argv[1];
  if (::strcasecmp(arg, "setup") == 0 || ::strcasecmp(arg, "install") == 0) return KitCommand::Setup;
  if (::strcasecmp(arg, "remove") == 0 || ::strcasecmp(arg, "uninstall") == 0) return KitCommand::Remove;
  return KitCommand::ShowDialog;
}

std::string KitProgramPath() {
  std::string path(4096, '\0');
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
    const size_t cut = localeName.find_first_of("_-");
    if (cut != std::string::npos && cut > 0) names.push_back("kettrane_" + localeName.substr(0, cut) + ".qm");
  }
  for (const char* folder : {"/translations/", "/../share/kettrane/translations/"})
    for (const std::string& name : names) files.push_back(programFolder + folder + name);
  return files;
}
