// ComRegistration: class entries in HKEY_CLASSES_ROOT and the registration switches.
#include "platform/com/ComRegistration.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/com/ComTypes.h"
#include "platform/registry/Registry.h"

namespace {

long SetText(HKEY key, const char* name, const std::string& text) {
  // The length counts the terminating NUL, which ComLookupProgId's reader strips again.
  return RegSetValue(key, name, REG_SZ, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

// Creates HKCR\path and sets its default value (and optionally one named value).
long WriteKey(const std::string& path, const std::string& value, const char* name = nullptr,
              const std::string* named = nullptr) {
  RegKeyHolder key;
  long rc = RegCreateKey(HKEY_CLASSES_ROOT, path.c_str(), key.out());
  if (rc != REG_OK) return rc;
  rc = SetText(key.get(), "", value);
  // The named value is written only after the default value succeeded; named must be non-null
  // whenever name is given.
  if (rc == REG_OK && name) rc = SetText(key.get(), name, *named);
  return rc;
}

long CreateEmptyKey(const std::string& path) {
  RegKeyHolder key;
  return RegCreateKey(HKEY_CLASSES_ROOT, path.c_str(), key.out());
}

long DeleteTree(const std::string& path) {
  long rc = RegDeleteTree(HKEY_CLASSES_ROOT, path.c_str());
  // A missing key counts as deleted, so unregistering a partly registered server, or replacing a
  // CLSID key that does not exist yet, still succeeds.
  return rc == REG_ERROR_NOT_FOUND ? REG_OK : rc;
}

std::string FolderOf(const std::string& path) {
  // For example, "/usr/bin/srv" gives "/usr/bin", "/srv" gives "/" and "srv" gives "".
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// Keys are written in a fixed order and the first error stops the registration, leaving the keys
// already written in place.
long RegisterClass(const ComServerInfo& s, const ComClassInfo& c, const std::string& module) {
  long rc;
  if ((rc = WriteKey(c.versionedProgId, c.helpString)) != REG_OK) return rc;
  if ((rc = WriteKey(c.versionedProgId + "\\CLSID", c.clsid)) != REG_OK) return rc;
  if ((rc = WriteKey(c.progId, c.helpString)) != REG_OK) return rc;
  if ((rc = WriteKey(c.progId + "\\CLSID", c.clsid)) != REG_OK) return rc;
  if ((rc = WriteKey(c.progId + "\\CurVer", c.versionedProgId)) != REG_OK) return rc;
  const std::string key = "CLSID\\" + c.clsid;
  if ((rc = DeleteTree(key)) != REG_OK) return rc;  // replaced whole
  if ((rc = WriteKey(key, c.helpString, "AppID", &s.appId)) != REG_OK) return rc;
  if ((rc = WriteKey(key + "\\ProgID", c.versionedProgId)) != REG_OK) return rc;
  if ((rc = WriteKey(key + "\\VersionIndependentProgID", c.progId)) != REG_OK) return rc;
  if ((rc = CreateEmptyKey(key + "\\Programmable")) != REG_OK) return rc;
  if ((rc = WriteKey(key + "\\LocalServer32", module)) != REG_OK) return rc;
  return WriteKey(key + "\\TypeLib", s.libId);
}

}  // namespace

long ComRegisterServer(const ComServerInfo& s, const std::string& module) {
  long rc;
  if ((rc = WriteKey("AppID\\" + s.appId, s.appName)) != REG_OK) return rc;
  {
    RegKeyHolder app;
    // LocalService is deleted before being written again, so registering with an empty
    // localService leaves none behind from an earlier registration.
    rc = RegOpenKey(HKEY_CLASSES_ROOT, ("AppID\\" + s.appId).c_str(), app.out());
    if (rc == REG_OK) {
      rc = RegDeleteValue(app.get(), "LocalService");
      if (rc == REG_ERROR_NOT_FOUND) rc = REG_OK;
    }
    // When the open or delete failed, rc is no longer REG_OK, so this step is skipped and the
    // error is returned below.
    if (rc == REG_OK && !s.localService.empty()) {
      rc = SetText(app.get(), "LocalService", s.localService);
      if (rc == REG_OK) rc = SetText(app.get(), "ServiceParameters", s.serviceParameters);
    }
    if (rc != REG_OK) return rc;
  }
  {
    RegKeyHolder exe;
    rc = RegCreateKey(HKEY_CLASSES_ROOT, ("AppID\\" + s.exeName).c_str(), exe.out());
    // This key gets only the named "AppID" value; its default value is left unset.
    if (rc == REG_OK) rc = SetText(exe.get(), "AppID", s.appId);
    if (rc != REG_OK) return rc;
  }
  const std::string lib = "TypeLib\\" + s.libId + "\\1.0";
  if ((rc = WriteKey(lib, s.libHelp)) != REG_OK) return rc;
  // The type library is registered at version 1.0, language 0, with the module path as its file.
  if ((rc = WriteKey(lib + "\\0\\linux", module)) != REG_OK) return rc;
  if ((rc = WriteKey(lib + "\\FLAGS", "0")) != REG_OK) return rc;
  if ((rc = WriteKey(lib + "\\HELPDIR", FolderOf(module))) != REG_OK) return rc;
  for (const ComClassInfo& c : s.classes) {
    const std::string iface = "Interface\\" + c.iid;
    if ((rc = WriteKey(iface, c.interfaceName)) != REG_OK) return rc;
    // The value's address is passed into WriteKey, so it is kept in a static string.
    static const std::string kVersion = "1.0";
    if ((rc = WriteKey(iface + "\\TypeLib", s.libId, "Version", &kVersion)) != REG_OK) return rc;
  }
  // Every interface key is written before any class, and each class entry names the type library
  // registered above.
  for (const ComClassInfo& c : s.classes)
    if ((rc = RegisterClass(s, c, module)) != REG_OK) return rc;
  return REG_OK;
}

long ComUnregisterServer(const ComServerInfo& s) {
  // Every deletion is attempted even after a failure, and the first error is the one returned.
  long first = REG_OK;
  auto note = [&first](long rc) {
    if (first == REG_OK) first = rc;
  };
  note(DeleteTree("AppID\\" + s.appId));
  note(DeleteTree("AppID\\" + s.exeName));
  note(DeleteTree("TypeLib\\" + s.libId));
  for (const ComClassInfo& c : s.classes) {
    note(DeleteTree("Interface\\" + c.iid));
    note(DeleteTree(c.versionedProgId));
    note(DeleteTree(c.progId));
    note(DeleteTree("CLSID\\" + c.clsid));
  }
  return first;
}

long ComLookupProgId(const std::string& progId, std::string* clsid, std::string* serverPath) {
  // Reads a key's default value, which must be a non-empty REG_SZ; anything else is reported as
  // REG_ERROR_NOT_FOUND.
  auto readDefault = [](const std::string& path, std::string* out) {
    RegKeyHolder key;
    long rc = RegOpenKey(HKEY_CLASSES_ROOT, path.c_str(), key.out());
    if (rc != REG_OK) return rc;
    std::vector<uint8_t> data;
    uint32_t type = 0;
    rc = RegQueryValue(key.get(), "", &type, data);
    if (rc != REG_OK) return rc;
    if (type != REG_SZ) return static_cast<long>(REG_ERROR_NOT_FOUND);
    out->assign(reinterpret_cast<const char*>(data.data()), data.size());
    while (!out->empty() && out->back() == '\0') out->pop_back();
    return out->empty() ? static_cast<long>(REG_ERROR_NOT_FOUND) : static_cast<long>(REG_OK);
  };
  // A ProgID names a registry key of its own: it must be one plain key name.
  if (progId.empty() || progId.find('\\') != std::string::npos) return REG_ERROR_NOT_FOUND;
  std::string id;
  long rc = readDefault(progId + "\\CLSID", &id);
  if (rc != REG_OK) return rc;
  // The CLSID is checked to be GUID text before it is put into a key path, so the value cannot
  // lead the lookup to another part of the tree.
  if (!IsGuidText(id)) return REG_ERROR_NOT_FOUND;
  std::string path;
  // Only the LocalServer32 default value is read; the program path is returned as stored, without
  // arguments being split off.
  rc = readDefault("CLSID\\" + id + "\\LocalServer32", &path);
  if (rc != REG_OK) return rc;
  if (clsid) *clsid = id;
  if (serverPath) *serverPath = path;
  return REG_OK;
}

ComServerSwitch ScanServerCommandLine(std::string_view line) {
  size_t pos = line.find_first_of("-/");
  while (pos != std::string_view::npos) {
    // The token runs to the end of the line. In "x -foo /RegServer" the '-' gives "foo
    // /RegServer", which matches nothing; the '/' then gives "RegServer", which is Register.
    std::string token(line.substr(pos + 1));
    if (!strcasecmp(token.c_str(), "UnregServer") || !strcasecmp(token.c_str(), "remove"))
      return ComServerSwitch::Unregister;
    if (!strcasecmp(token.c_str(), "RegServer") || !strcasecmp(token.c_str(), "service"))
      return ComServerSwitch::Register;
    // The next search starts just after the current switch character, so a '-' or '/' inside a
    // word also starts a token.
    pos = line.find_first_of("-/", pos + 1);
  }
  return ComServerSwitch::None;
}

ComServerSwitch ScanSwitchTokens(std::string_view line) {
  size_t at = 0;
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    // When no blank follows, npos is clamped to the line's end, so the last token runs to the end.
    const size_t end = std::min(line.find_first_of(" \t", start), line.size());
    at = end;
    const std::string_view token = line.substr(start, end - start);
    // A lone "-" or "/", or a token without a switch character, is skipped.
    if (token.size() < 2 || (token[0] != '-' && token[0] != '/')) continue;
    const std::string name(token.substr(1));
    if (!strcasecmp(name.c_str(), "UnregServer") || !strcasecmp(name.c_str(), "remove"))
      return ComServerSwitch::Unregister;
    if (!strcasecmp(name.c_str(), "RegServer") || !strcasecmp(name.c_str(), "service"))
      return ComServerSwitch::Register;
  }
  return ComServerSwitch::None;
}

std::string JoinCommandLine(int argc, char** argv) {
  std::string line;
  // argv[0] is skipped; with argc of 1 or less the line is empty.
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

bool HandleServerSwitches(int argc, char** argv, const ComServerInfo& server,
                          const std::string& modulePath, int* exitCode) {
  // Uses the rest-of-line scan, not the token scan.
  switch (ScanServerCommandLine(JoinCommandLine(argc, argv))) {
    case ComServerSwitch::Register:
      std::printf("install service\n");
      std::fflush(stdout);
      *exitCode = static_cast<int>(ComRegisterServer(server, modulePath));
      return true;
    case ComServerSwitch::Unregister:
      std::printf("remove service\n");
      std::fflush(stdout);
      *exitCode = static_cast<int>(ComUnregisterServer(server));
      return true;
    case ComServerSwitch::None:
      break;
  }
  return false;
}
