// The client kit's command line: exactly one argument "setup"/"install" or "remove"/"uninstall"
// (compared without regard to case) adds or removes the kit's menu group, "--help" or "-h" prints the
// usage; no argument shows the dialog; anything else is a usage error. KitTranslationFiles: where the kit looks for its Qt
// translation files.
#pragma once
#include <string>
#include <vector>

enum class KitCommand { ShowDialog, Setup, Remove, Help, UsageError };

KitCommand KitCommandOf(int argc, const char* const* argv);

// The usage text of --help (it needs no display).
extern const char kKitUsage[];

// The program's absolute path (/proc/self/exe); "" when it cannot be read.
std::string KitProgramPath();

// The translation files to try, best first, for a locale name such as "de_DE": "kettrane.qm", then
// "kettrane_de_DE.qm" and "kettrane_de.qm", in the program's folder's "translations" folder and then in
// "../share/kettrane/translations" beside it. Only absolute folders are used, so no file is ever
// taken from the current folder; a relative or empty program folder gives no candidates.
std::vector<std::string> KitTranslationFiles(const std::string& programFolder, const std::string& localeName);
