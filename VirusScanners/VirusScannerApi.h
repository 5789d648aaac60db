// The antivirus plug-in interface: the eight functions every scanner plug-in exports by name. The
// engine binds VSC_GetScannerType, VSC_ScanFile, VSC_GetName and VSC_SetScannerPath.
//
// The report block of VSC_ScanFile is allocated by the plug-in with the C library's malloc/calloc
// (the one allocator of the process) and belongs to the caller, which frees it with free(); the
// interface has no release function of its own.
#pragma once
#include <cstdint>

extern "C" {

// The interface version VSC_GetVersion answers.
constexpr int32_t kVscInterfaceVersion = 0x100;
// The most bytes VSC_GetName writes: the display name and its NUL.
constexpr int kVscNameSize = 39;
// Longest scanner or registry path the plug-in keeps (a longer one is refused and the path emptied).
constexpr int kVscMaxPath = 259;
// The infected result of a scan that could not be made (the scanner did not start, crashed, ran past
// its time limit, or its files could not be written or read): the file counts neither as clean nor as
// infected.
constexpr int32_t kVscNotScanned = -1;

// Copies the display name with its NUL into buffer (kVscNameSize bytes at most).
void VSC_GetName(char* buffer);
// Nothing; 0. (The same function as VSC_SetParam.)
int32_t VSC_GetParam(void* first, void* second);
// 1.
int32_t VSC_GetScannerType(void);
// kVscInterfaceVersion.
int32_t VSC_GetVersion(void);
// Scans file with the scanner, working in folder (without a trailing '/'). infected: 0 clean, a
// positive value as the build reads its report, kVscNotScanned when no scan was made; report: none, or
// a heap block (free()) holding the scanner's whole report and a NUL. Always 0.
int32_t VSC_ScanFile(const char* file, const char* folder, int32_t* infected, char** report);
// Nothing; 0.
int32_t VSC_SetParam(void* first, void* second);
// Stores a path that nothing reads; 0.
int32_t VSC_SetRegistryPath(const char* path);
// Stores the scanner program's absolute path, used by every later scan; 0.
int32_t VSC_SetScannerPath(const char* path);

using VSC_GetNameFunction = void (*)(char*);
using VSC_GetScannerTypeFunction = int32_t (*)(void);
using VSC_ScanFileFunction = int32_t (*)(const char*, const char*, int32_t*, char**);
using VSC_SetScannerPathFunction = int32_t (*)(const char*);
}
