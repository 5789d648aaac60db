// DNS blocklist services: the table of services (read from "quorvex_orbl" in a configured folder,
// else built in), the active service chosen by the setting RBLType, and the question that asks the
// active service's zone whether an IPv4 address is listed (an A question over UDP with a total
// time-out, so a dead name server cannot hold a session; DnsQuestions.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Locks.h"

struct BlocklistEntry {
  std::string name;       // display name
  std::string zone;       // DNS zone
  std::string rejection;  // rejection text
  bool operator==(const BlocklistEntry&) const = default;
};

class BlockingSPAMIPList {
 public:
  static constexpr const char* kTableFileName = "quorvex_orbl";
  static constexpr uint32_t kDefaultTimeoutMs = 5000;
  // IsListed's answers.
  enum : int { kNotListed = 0, kListed = 1, kListFailed = -1 };

  // The folders to look in, asked when the table is first needed (again while its file cannot be read).
  using FolderSource = std::function<std::vector<std::string>()>;

  // Reads kTableFileName from the first folder (ending in '/') that holds one, else takes the
  // built-in table. The site passes its DB folder, then the installation root. A file that is there
  // but cannot be read is reported (trace and system log, naming the file and why) and neither the
  // later folders' nor the built-in table stands in for it (the service numbers are the file's):
  // there is no table, so no lookup, until a later use reads it.
  explicit BlockingSPAMIPList(const std::vector<std::string>& folders);
  // As above, with the folders asked for (and the table read) at the first use of the table, so
  // that a server object made before the site's folders are known still reads the site's file.
  explicit BlockingSPAMIPList(FolderSource folders);
  virtual ~BlockingSPAMIPList() = default;

  // kListed when the active service lists the address (host order), reason := its rejection text;
  // kNotListed when its answer says not (the name does not exist, or holds no address), when no
  // service is active, and while the table file cannot be read; kListFailed (said in the trace)
  // when there is no such answer: no server, an error or refusal, no answer in time, a truncated or
  // unreadable answer. Without force, 127.x.x.x, 10.x.x.x and 192.168.x.x are never asked about.
  virtual int IsListed(uint32_t address, std::string& reason, bool force);
  // Active service: index (1-based, from RBLType); 0 or past the table turns the lookups off. While
  // the table file cannot be read, the index is kept as given.
  virtual void Select(uint32_t index);
  // Empty while the table file cannot be read.
  virtual const std::vector<std::string>& Names() const { return Load() ? m_names : NoNames(); }

  uint32_t Active() const { return m_active.load(std::memory_order_acquire); }
  const std::vector<BlocklistEntry>& Entries() const { return Load() ? m_entries : NoEntries(); }
  // The file the table came from, empty for the built-in table (and while there is none).
  const std::string& TablePath() const { return Load() ? m_tablePath : NoPath(); }

  // Name servers asked (IPv4, network order), in order; empty: the resolver configuration's.
  void SetNameServers(const std::vector<uint32_t>& serversNet);
  void SetTimeout(uint32_t ms) { m_timeoutMs.store(ms, std::memory_order_relaxed); }

  // The entries of a table file: 0, or the errno of the failed open or read (ENOENT: no such
  // file), with no entries then.
  static int ReadTableFile(const std::string& path, std::vector<BlocklistEntry>& entries);
  static const std::vector<BlocklistEntry>& BuiltInTable();
  // "d.c.b.a." followed by the zone.
  static std::string QueryName(uint32_t address, const std::string& zone);

 private:
  std::vector<uint32_t> NameServers();
  // Reads the table until it is had (a file or the built-in table); fixed afterwards. False while
  // the table file cannot be read: the three below are then not touched outside m_loadLock.
  bool Load() const;
  static const std::vector<BlocklistEntry>& NoEntries();
  static const std::vector<std::string>& NoNames();
  static const std::string& NoPath();

  FolderSource m_folders;
  mutable std::mutex m_loadLock;
  mutable std::atomic<bool> m_loaded{false};
  mutable std::string m_unreadable;  // the failure last reported (guarded by m_loadLock)
  mutable std::vector<BlocklistEntry> m_entries;
  mutable std::vector<std::string> m_names;
  mutable std::string m_tablePath;
  mutable std::atomic<uint32_t> m_active{0};  // bounded by Load once the table is had
  std::atomic<uint32_t> m_timeoutMs{kDefaultTimeoutMs};
  MutexSync m_serversLock;
  std::vector<uint32_t> m_servers;
};
