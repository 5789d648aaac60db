// The antivirus plug-in binding (see VirusScannerPlugin.h).
#include "Ostrel/delivery/VirusScannerPlugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "OutageNotice.h"
#include "SystemInfo.h"
#include "TraceLog.h"
#include "VirusScanners/VirusScannerApi.h"

namespace VirusScannerPlugin {
namespace {

struct Binding {
  void* library = nullptr;
  VSC_GetScannerTypeFunction getScannerType = nullptr;
  VSC_ScanFileFunction scanFile = nullptr;
  VSC_GetNameFunction getName = nullptr;
  VSC_SetScannerPathFunction setScannerPath = nullptr;
};

// Scans hold the lock shared; loading and unloading hold it exclusively.
std::shared_mutex bindingLock;
Binding binding;
std::mutex foldersLock;
std::vector<std::string> searchFolders;

std::vector<std::string> Folders() {
  {
    std::lock_guard<std::mutex> hold(foldersLock);
    if (!searchFolders.empty()) return searchFolders;
  }
  std::string engine;
  if (SystemInfo::FolderOfPath(ModulePath, engine) < 0) return {};
  // Next to the engine program, then the installed plug-in folder beside its bin/.
  return {engine, engine + "../lib/quorvex/"};
}

// The plug-in asked for that could not be loaded (type 0: none): tried again at each scan, so that a
// library missing for a while (an upgrade under way) scans again once it is back, without a restart.
int wantedType = 0;
std::string wantedPath;

OutageNotice& Notice() {
  static OutageNotice notice("The antivirus module");
  return notice;
}

void UnloadLocked() {
  if (binding.library) ::dlclose(binding.library);
  binding = Binding();
}

// Load under the exclusive lock; quiet: a retry, whose failure the notice has said already.
int LoadLocked(int type, const char* scannerPath, bool quiet) {
  UnloadLocked();
  wantedType = 0;
  wantedPath.clear();
  if (type == 0) return 0;
  const std::string name = LibraryName(type);
  void* library = nullptr;
  for (std::string folder : Folders()) {
    if (folder.empty() || folder[0] != '/') continue;  // absolute paths only
    if (folder.back() != '/') folder.push_back('/');
    const std::string path = folder + name;
    if (::access(path.c_str(), F_OK) != 0) continue;
    library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library) break;
    if (!quiet) TraceLog(TRACE_CORE, TRACE_ERROR, "%s", ::dlerror());
  }
  if (!library) {
    if (!quiet) TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot load antivirus module %s", name.c_str());
    wantedType = type;
    wantedPath = scannerPath ? scannerPath : "";
    Notice().Failed(name + " cannot be loaded; mail is not scanned until it can");
    return -1;
  }
  binding.library = library;
  binding.getScannerType = reinterpret_cast<VSC_GetScannerTypeFunction>(::dlsym(library, "VSC_GetScannerType"));
  binding.scanFile = reinterpret_cast<VSC_ScanFileFunction>(::dlsym(library, "VSC_ScanFile"));
  binding.getName = reinterpret_cast<VSC_GetNameFunction>(::dlsym(library, "VSC_GetName"));
  binding.setScannerPath = reinterpret_cast<VSC_SetScannerPathFunction>(::dlsym(library, "VSC_SetScannerPath"));
  if (binding.setScannerPath) binding.setScannerPath(scannerPath ? scannerPath : "");
  Notice().Works();
  return 0;
}

}  // namespace

std::string LibraryName(int type) {
  switch (type) {
    case 1:
      return "libTolvenn.so";
    case 2:
      return "libVarnholt.so";
    case 3:
      return "libQuessal.so";
    case 4:
      return "libDrumlev.so";
    default:
      return "";
  }
}

int Load(int type, const char* scannerPath, int* usedType) {
  if (type < 0 || type > 4) type = 0;
  if (usedType) *usedType = type;
  std::unique_lock<std::shared_mutex> hold(bindingLock);
  return LoadLocked(type, scannerPath, false);
}

void Unload() {
  std::unique_lock<std::shared_mutex> hold(bindingLock);
  UnloadLocked();
  wantedType = 0;
  wantedPath.clear();
}

bool IsLoaded() {
  {
    std::shared_lock<std::shared_mutex> hold(bindingLock);
    if (binding.library || wantedType == 0) return binding.library != nullptr;
  }
  std::unique_lock<std::shared_mutex> hold(bindingLock);
  if (!binding.library && wantedType != 0) {
    const std::string path = wantedPath;
    LoadLocked(wantedType, path.c_str(), true);
  }
  return binding.library != nullptr;
}

std::string Name() {
  std::shared_lock<std::shared_mutex> hold(bindingLock);
  if (!binding.getName) return "";
  char name[kVscNameSize + 1] = {};
  binding.getName(name);
  return name;
}

ScanOutcome ScanFile(const std::string& file, const std::string& workFolder, std::string& report) {
  report.clear();
  std::shared_lock<std::shared_mutex> hold(bindingLock);
  // A library without the scan entry point cannot scan what the class asks to be scanned.
  if (!binding.scanFile) return kNotScanned;
  int32_t infected = kVscNotScanned;
  char* block = nullptr;
  binding.scanFile(file.c_str(), workFolder.c_str(), &infected, &block);
  // The block comes from the plug-in's malloc: the process's one allocator.
  const bool hasReport = block != nullptr;
  if (block) report = block;
  std::free(block);
  if (infected < 0) return kNotScanned;
  // A finding without a report is passed over, as the scan rules say.
  if (infected == 0 || !hasReport) {
    report.clear();
    return kClean;
  }
  return kInfected;
}

void SetSearchFolders(std::vector<std::string> folders) {
  std::lock_guard<std::mutex> hold(foldersLock);
  searchFolders = std::move(folders);
}

}  // namespace VirusScannerPlugin

int LoadVirusScannerPlugin(int type, const char* scannerPath) {
  return VirusScannerPlugin::Load(type, scannerPath);
}
