// The engine's binding of the antivirus plug-in (one per process): which library is loaded for
// VirusScannerPlugInType, the four entry points bound by name, and the call of VSC_ScanFile. A plug-in
// is loaded by absolute path only (the engine program's folder, then the installed plug-in folder),
// never through the library search path.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace VirusScannerPlugin {

// The outcome of one scan.
enum ScanOutcome : int {
  kClean = 0,
  kInfected = 1,
  kNotScanned = 2,  // the scanner could not scan the file (the plug-in said so)
};

// The library of a plug-in type: 1 "libTolvenn.so", 2 "libVarnholt.so", 3 "libQuessal.so",
// 4 "libDrumlev.so"; empty for any other type.
std::string LibraryName(int type);

// Loads the plug-in of the type (a type above 4 counts as 0; 0 loads nothing and unloads any loaded
// one), binds its entry points and hands it the scanner path. 0 loaded (or nothing to load), -1 when it
// could not be loaded ("Cannot load antivirus module %s"; scanning is off until it can be: IsLoaded
// tries again, and the event log says once when it stops and once when it scans again). The type
// actually used goes to usedType when given.
int Load(int type, const char* scannerPath, int* usedType = nullptr);
// Unloads the plug-in and forgets one that could not be loaded.
void Unload();
// Whether a plug-in is loaded; one asked for that could not be loaded is tried again first.
bool IsLoaded();
// The display name of the loaded plug-in (empty when none).
std::string Name();

// Scans one file; report receives the scanner's report on a finding (else it is left empty).
ScanOutcome ScanFile(const std::string& file, const std::string& workFolder, std::string& report);

// Test seam: the folders searched for the library instead of the engine's folder and the installed
// plug-in folder (empty: back to those).
void SetSearchFolders(std::vector<std::string> folders);

}  // namespace VirusScannerPlugin

// The site start's call: the plug-in of VirusScannerPlugInType with VirusScannerPath.
int LoadVirusScannerPlugin(int type, const char* scannerPath);
