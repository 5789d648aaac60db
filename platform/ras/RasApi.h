// RasApi: the remote-access calls the dial-up manager makes (enumerate phone-book entries and
// connections, dial, hang up, connection state, error texts), as an interface so that tests script
// them. ProgramRasApi is the real one: its phone book lives in the site's registry key, subkey
// "Phonebook", one subkey per entry with the values
//   Up, Down, Check  (REG_SZ) a program and its arguments (split by ChildProcessRedirection's
//                    rules, never by a shell) that brings the connection up, takes it down, and
//                    exits 0 while it is up
//   Timeout          (REG_DWORD) seconds each program may run, 60 when missing or 0
// An entry with a value stored with another type runs none of its programs: Dial and HangUp fail
// (kProgramNotStarted), their error text naming the value and why, and it never counts as connected.
// Dialing runs Up with the user, domain and password in its environment (QUORVEX_DIALUP_ENTRY,
// QUORVEX_DIALUP_USER, QUORVEX_DIALUP_DOMAIN, QUORVEX_DIALUP_PASSWORD), never in its arguments or a
// log line. A site without the "Phonebook" subkey has no remote access at all (IsLoaded false). One
// whose "Phonebook" key is there but cannot be read or listed has a phone book that cannot be opened:
// each call fails (kCannotOpenPhonebook), its error text saying why, and nothing counts as connected.
// An entry whose key cannot be read is listed and runs none of its programs, as above.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Connection handle; 0 is none.
using RasHandle = uintptr_t;

struct RasConnection {
  RasHandle handle = 0;
  std::string entry;
};

struct RasCredentials {
  std::string user, password, domain;
};

class RasApi {
 public:
  // Results besides 0 (success).
  enum Error : int {
    kNoPhonebook = 600,       // no remote access configured
    kBufferTooSmall = 603,
    kInvalidHandle = 6,
    kCannotOpenPhonebook = 621,  // the phone book is there but cannot be read
    kEntryNotFound = 623,
    kProgramFailed = 651,     // the program exited with another status than 0
    kProgramTimedOut = 638,
    kProgramNotStarted = 657,
  };
  // Connection states of GetConnectStatus.
  static constexpr uint32_t kConnected = 0x2000;
  static constexpr uint32_t kDisconnected = 0x2001;

  virtual ~RasApi() = default;
  // The phone book exists (the stand-in of the remote-access library being present), readable or not.
  virtual bool IsLoaded() = 0;
  virtual int EnumEntries(std::vector<std::string>& names) = 0;
  virtual int EnumConnections(std::vector<RasConnection>& connections) = 0;
  // Dials entry synchronously; 0 with *handle set, else an error code and *handle 0.
  virtual int Dial(const std::string& entry, const RasCredentials& credentials, RasHandle* handle) = 0;
  virtual int HangUp(RasHandle handle) = 0;
  virtual int GetConnectStatus(RasHandle handle, uint32_t* state) = 0;
  // The text of an error code returned by this object's last failing call (with the program's
  // status where one ran).
  virtual std::string ErrorText(int code) = 0;
};

class ProgramRasApi : public RasApi {
 public:
  // siteKeyPath: the site's key below HKEY_LOCAL_MACHINE.
  explicit ProgramRasApi(std::string siteKeyPath);

  bool IsLoaded() override;
  int EnumEntries(std::vector<std::string>& names) override;
  int EnumConnections(std::vector<RasConnection>& connections) override;
  int Dial(const std::string& entry, const RasCredentials& credentials, RasHandle* handle) override;
  int HangUp(RasHandle handle) override;
  int GetConnectStatus(RasHandle handle, uint32_t* state) override;
  std::string ErrorText(int code) override;

  struct Entry {
    std::string name, up, down, check;
    uint32_t timeoutMs = 60000;
    std::string unreadable;  // the values stored with another type, and why; empty when none
  };
  // The phone book as the registry holds it now: 0; kNoPhonebook when there is none; or
  // kCannotOpenPhonebook when it is there but cannot be read, *why (when given) saying why.
  int ReadPhonebook(std::vector<Entry>& entries, std::string* why = nullptr);

 private:
  // Runs one of an entry's programs; 0, or an error code (the text is kept for ErrorText).
  int RunProgram(const Entry& entry, const char* which, const std::string& commandText,
                 const std::vector<std::string>& environment);
  // 0 with the entry; kNoPhonebook, kCannotOpenPhonebook or kEntryNotFound, the text kept for ErrorText.
  int FindEntry(const std::string& name, Entry& out);
  // The entry of a handle (handles are 1 + the entry's position at dial time, kept by name): 0;
  // kCannotOpenPhonebook; or kInvalidHandle, also for an entry that is gone.
  int EntryOfHandle(RasHandle handle, Entry& out);
  // Reads the phone book, keeping the text of a failure for ErrorText: as ReadPhonebook.
  int ReadPhonebookOrSay(std::vector<Entry>& entries);

  std::string m_siteKeyPath;
  std::mutex m_mutex;  // guards the dialled names and the last error text
  std::vector<std::string> m_dialled;  // entry names by handle - 1
  std::string m_lastError;
};
