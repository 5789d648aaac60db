// An antivirus plug-in: the eight exports over one vendor's command-line scanner. This one source is
// built once per scanner; QV_SCANNER_BUILD picks the display name, the argument list and the report
// reader (1 AVG, 2 McAfee, 3 F-Prot, 4 Sophos).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ReportReaders.h"
#include "ScannerProcess.h"
#include "VirusScannerApi.h"

#ifndef QV_SCANNER_BUILD
#error "QV_SCANNER_BUILD selects the scanner (1 to 4)"
#endif

namespace {

// How long a scanner may run on one file before it is killed and the file counts as not scanned.
// QUORVEX_SCANNER_TIMEOUT_MS overrides it.
constexpr uint32_t kDefaultTimeLimitMs = 300000;

struct Build {
  const char* name;
  // The arguments after the program, for the file to scan and the temporary files.
  std::vector<std::string> (*arguments)(const std::string& file, const std::string& list, const std::string& report);
  int32_t (*read)(std::string_view report);
};

std::vector<std::string> AvgArguments(const std::string&, const std::string& list, const std::string& report) {
  return {"/NOSELF", "/NOHIMEM", "/NOEXPORT", "/ARC", "/RT", "/NOBREAK", "/NOMEM", "/@", list, "/REPORT", report};
}

std::vector<std::string> McAfeeArguments(const std::string&, const std::string& list, const std::string& report) {
  return {"/SILENT",   "/UNZIP",    "/NOBOOT",    "/NOBREAK", "/NOEXPIRE", "/NOMEM", "/NORENAME",
          "/PANALYZE", "/MANALYZE", "/CHECKLIST", list,       "/REPORT",   report};
}

std::vector<std::string> FProtArguments(const std::string& file, const std::string&, const std::string& report) {
  return {file, "-old", "-packed", "-nobreak", "-list", "-report=" + report};
}

std::vector<std::string> SophosArguments(const std::string& file, const std::string&, const std::string& report) {
  return {"-nc", "-nb", "-archive", "-nrec", "-p=" + report, file};
}

constexpr Build kBuilds[] = {
    {"AVG 6 Antivirus Plugin", AvgArguments, ParseAvgReport},
    {"McAfee VirusScan 4.x Plugin", McAfeeArguments, ParseAvgReport},
    {"FRISK Software F-Prot Antivirus Plugin", FProtArguments, ParseFProtReport},
    {"Sophos Antivirus 3.x Plugin", SophosArguments, ParseSophosReport},
};
static_assert(QV_SCANNER_BUILD >= 1 && QV_SCANNER_BUILD <= 4, "QV_SCANNER_BUILD is 1 to 4");
const Build& kBuild = kBuilds[QV_SCANNER_BUILD - 1];

std::mutex pathLock;
std::string scannerPath;
std::string registryPath;

int32_t StorePath(std::string& stored, const char* path) {
  std::lock_guard<std::mutex> hold(pathLock);
  if (!path || std::strlen(path) > static_cast<size_t>(kVscMaxPath))
    stored.clear();
  else
    stored = path;
  return 0;
}

uint32_t TimeLimitMs() {
  const char* text = std::getenv("QUORVEX_SCANNER_TIMEOUT_MS");
  if (!text || !*text) return kDefaultTimeLimitMs;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  return (*end != '\0' || value == 0 || value > 0xFFFFFFFFul) ? kDefaultTimeLimitMs : static_cast<uint32_t>(value);
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads the whole report into a new heap block with a NUL behind; size 0 gives none. false when the
// report could not be read.
bool ReadReport(const std::string& name, char** block, size_t& size) {
  *block = nullptr;
  size = 0;
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  if (st.st_size == 0) {
    ::close(fd);
    return true;
  }
  const size_t length = static_cast<size_t>(st.st_size);
  char* data = static_cast<char*>(std::calloc(length + 1, 1));
  if (!data) {
    ::close(fd);
    return false;
  }
  size_t have = 0;
  while (have < length) {
    const ssize_t n = ::read(fd, data + have, length - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  data[have] = '\0';
  *block = data;
  size = have;
  return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void VSC_GetName(char* buffer) {
  if (!buffer) return;
  // The name and its NUL, nothing after them (a longer name is cut to fit).
  const size_t length = strnlen(kBuild.name, kVscNameSize - 1);
  std::memcpy(buffer, kBuild.name, length);
  buffer[length] = '\0';
}

__attribute__((visibility("default"))) int32_t VSC_SetParam(void*, void*) { return 0; }

__attribute__((visibility("default"))) int32_t VSC_GetParam(void*, void*) __attribute__((alias("VSC_SetParam")));

__attribute__((visibility("default"))) int32_t VSC_GetScannerType(void) { return 1; }

__attribute__((visibility("default"))) int32_t VSC_GetVersion(void) { return kVscInterfaceVersion; }

__attribute__((visibility("default"))) int32_t VSC_SetRegistryPath(const char* path) {
  return StorePath(registryPath, path);
}

__attribute__((visibility("default"))) int32_t VSC_SetScannerPath(const char* path) {
  return StorePath(scannerPath, path);
}

__attribute__((visibility("default"))) int32_t VSC_ScanFile(const char* file, const char* folder, int32_t* infected,
                                                          char** report) {
  int32_t result = kVscNotScanned;
  char* block = nullptr;
  try {
    std::string program;
    {
      std::lock_guard<std::mutex> hold(pathLock);
      program = scannerPath;
    }
    std::string target = file ? file : "";
    // A relative name that begins with '-' must not read as an option.
    if (!target.empty() && target[0] == '-') target.insert(0, "./");
    ScannerProcess process(program);
    process.SetWorkDir(folder);
    bool ready = !target.empty() && process.CreateTempFiles();
    // The list file names the file to scan (its bytes, no line end).
    if (ready) ready = WriteAll(process.ListFileHandle(), target) && ::fsync(process.ListFileHandle()) == 0;
    process.CloseHandles();
    if (ready) {
      const auto outcome =
          process.Run(kBuild.arguments(target, process.ListFileName(), process.ReportFileName()), TimeLimitMs());
      size_t size = 0;
      if (outcome == ScannerProcess::Outcome::kExited && ReadReport(process.ReportFileName(), &block, size))
        result = block ? kBuild.read(std::string_view(block, size)) : 0;
    }
    process.DeleteTempFiles();
  } catch (const std::exception&) {
    result = kVscNotScanned;
  }
  if (infected) *infected = result;
  if (report)
    *report = block;
  else
    std::free(block);
  return 0;
}

}  // extern "C"
