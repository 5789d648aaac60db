// ComRegistration: the class entries of a local server in the registry store's HKEY_CLASSES_ROOT,
// written and removed as a server's registration switches ask, and the scan of those switches.
//
// Registration writes, under HKEY_CLASSES_ROOT:
//   AppID\{appid} = appName, with "LocalService" and "ServiceParameters" for a service (any older
//   "LocalService" removed first);  AppID\<exeName> value "AppID" = {appid}
//   TypeLib\{libid}\1.0 = library help string, its "0\linux" = module path;
//   Interface\{iid} = interface name, its "TypeLib" = {libid}   (the type library's interfaces)
//   per class: <versioned ProgID> = help string, "CLSID" = {clsid};
//              <ProgID> = help string, "CLSID" = {clsid}, "CurVer" = <versioned ProgID>;
//              CLSID\{clsid} (replaced whole) = help string, "ProgID", "VersionIndependentProgID",
//              "Programmable" (empty), "LocalServer32" = module path, value "AppID" = {appid},
//              "TypeLib" = {libid}
// Unregistration removes all of it except the "AppID" and "CLSID" containers themselves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct ComClassInfo {
  std::string helpString;       // "ServerSite Class"
  std::string clsid;            // "{...}"
  std::string progId;           // version-independent: "Quorvex.ServerSite"
  std::string versionedProgId;  // "Quorvex.ServerSite.1"
  std::string iid;              // its interface
  std::string interfaceName;    // "IServerSite"
};

struct ComServerInfo {
  std::string appId;       // "{...}"
  std::string appName;     // default value of the AppID key
  std::string exeName;     // "Ostrel.EXE"
  std::string libId;       // type library "{...}"
  std::string libHelp;     // type library help string
  std::vector<ComClassInfo> classes;
  // A server that runs as a service: its service name and the switch the service is started
  // with, written as "LocalService" and "ServiceParameters" under its AppID (empty: neither).
  std::string localService = {};
  std::string serviceParameters = {};
};

// Writes every entry; 0, or the first registry error (a failure is never reported as success).
long ComRegisterServer(const ComServerInfo& server, const std::string& modulePath);
// Removes the entries; keys already gone are not an error. 0 or the first registry error.
long ComUnregisterServer(const ComServerInfo& server);

// The class registered under a ProgID and the program that serves it. 0, or REG_ERROR_NOT_FOUND
// when the ProgID, its class or its LocalServer32 is missing.
long ComLookupProgId(const std::string& progId, std::string* clsid, std::string* serverPath);

enum class ComServerSwitch { None, Register, Unregister };

// Scans a command line for the first '-' or '/' and compares the rest of the line, without case,
// with "RegServer"/"service" and "UnregServer"/"remove". An unknown switch is skipped and the scan
// goes on after its '-' or '/'; the first known one decides.
ComServerSwitch ScanServerCommandLine(std::string_view line);

// The loader's reading of its command line: token by token (tokens split at blanks and tabs), each
// token that begins with '-' or '/' compared whole, without case, with "RegServer"/"Service" and
// "UnregServer"/"remove"; other tokens are passed over and the first known switch decides.
ComServerSwitch ScanSwitchTokens(std::string_view line);

// The program's arguments after its name joined with single blanks, as one command line.
std::string JoinCommandLine(int argc, char** argv);

// For a server's main: when the command line holds a registration switch, prints "install service"
// or "remove service", registers or unregisters and returns true with the exit code (the
// registration's result); otherwise false (the program runs as a server).
bool HandleServerSwitches(int argc, char** argv, const ComServerInfo& server,
                          const std::string& modulePath, int* exitCode);
