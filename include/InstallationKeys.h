// InstallationKeys: the secret keys of one installation, kept in its key file.
//
// The four stored keys (the stored-data cipher keys its contexts 0 to 3 with keys 1 to 4), the
// administration-link key (always equal to stored key 4) and RegistryKeyBlock (the key of the
// enciphered registry settings) are drawn from the system's random source the first time an
// installation needs them and written to "<QUORVEX_ROOT>/quorvex.keys" (mode 0600); afterwards they are
// read from there. A key file that is corrupt or truncated is an error, never replaced: new keys would
// make every stored secret unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/registry/Registry.h"

constexpr size_t kInstallationKeySize = 16;

class InstallationKeys {
 public:
  InstallationKeys() = default;
  InstallationKeys(const InstallationKeys&) = default;
  InstallationKeys& operator=(const InstallationKeys&) = default;
  ~InstallationKeys() { Clear(); }

  // Stored key n (1 to 4).
  const uint8_t* StoredKey(int n) const { return storedKeys[n - 1]; }
  // The administration-link key: stored key 4.
  const uint8_t* LinkKey() const { return storedKeys[3]; }
  const uint8_t* RegistryKeyBlock() const { return registryKeyBlock; }
  // Overwrites the keys in memory.
  void Clear();

  uint8_t storedKeys[4][kInstallationKeySize] = {};
  uint8_t registryKeyBlock[kInstallationKeySize] = {};
};

// "<InstallationRoot()>/quorvex.keys".
std::string InstallationKeyFilePath();

// The installation's keys from its key file, creating the file with fresh random keys when it does not
// exist yet, unless the installation already holds, or may hold, enciphered data: then a missing key
// file is an error that says so. 0, or -1 with a message in *error (when given).
int LoadInstallationKeys(InstallationKeys& keys, std::string* error = nullptr);

// Whether the installation holds data enciphered under its keys: a site key the engine has written
// its settings to ("DatabaseVersionInRegistry"), or a site database (in a site's MAILPATH or in a
// default mail folder below the installation root). *what (when given) names the first found. A part
// that cannot be read (a registry key, one of those values stored with another type, a folder) may
// hold such data and counts as holding it, *what then saying which part and why.
bool InstallationHoldsEncipheredData(std::string* what = nullptr);

// The same for a named key file; with createIfMissing false a missing file is an error too.
int ReadInstallationKeyFile(const std::string& path, InstallationKeys& keys, bool createIfMissing,
                            std::string* error = nullptr);

// The administration-link key from a file the administrator provisions for a console: either a whole
// key file or a link-key file written by WriteLinkKeyFile. 0 or -1 with a message.
int ReadAdministrationLinkKey(const std::string& path, uint8_t key[kInstallationKeySize],
                              std::string* error = nullptr);
// Writes a link-key file (mode 0600) holding only the administration-link key. Fails when the file
// exists. 0 or -1 with a message.
int WriteLinkKeyFile(const std::string& path, const uint8_t key[kInstallationKeySize],
                     std::string* error = nullptr);

// The key file's check value: a digest of its keys that tells one key file from another without
// revealing a key (16 hex digits). Each site key keeps it as the text value KeyCheck beside the
// settings enciphered under the key file, so that a save or start with another key file is refused
// before anything is written.
inline constexpr const char* kKeyCheckValue = "KeyCheck";
std::string InstallationKeyCheck(const InstallationKeys& keys);
// The check value kept in an open registry key against `check`: 0 the same, 1 none kept, 2 another
// (*error says which key file and key, and that nothing was written), -1 unreadable (*error).
int CompareKeyCheck(HKEY key, const std::string& check, std::string* error = nullptr);
// The same for the key of site `site` against keys; with record, a check not kept yet is written
// (the key made when missing): 0 the keys are the site's (or recorded now), 2 another key file, -1
// error; *error says why.
int CheckSiteKeyFile(const std::string& site, const InstallationKeys& keys, bool record,
                     std::string* error = nullptr);
// CheckSiteKeyFile (without recording) for every site of the installation: 0 each keeps this key
// file's check or none, 2 one keeps another's, -1 one cannot be read; *error names the first.
int CheckKeyFileAgainstSites(const InstallationKeys& keys, std::string* error = nullptr);
