// DomainNameArchive: ordered map from a domain name (case-sensitive, bytewise) to a 32-bit value,
// with parent-domain lookup. Holds the classified domains (connection classes 0 to 3, and 64 for an
// exact-name-only entry) and travels on the administration link. The operations take no lock: callers
// hold the archive's shared lock to read and its exclusive lock to change it.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "Locks.h"

class DomainNameArchive : public ReaderWriterSync {
 public:
  // Called per entry in map order until it returns 0.
  using Callback = int (*)(const char* name, uint32_t value, void* context);

  DomainNameArchive() = default;
  ~DomainNameArchive() override = default;

  // false when the name is present already (its value is kept). A null name is refused.
  virtual bool Add(const char* name, uint32_t value);
  virtual bool Find(const char* name, uint32_t* value) const;
  // The name itself (whatever its value), else each parent domain (the text after the next '.')
  // whose value is below 16; false when no '.' is left.
  virtual bool FindWithParents(const char* name, uint32_t* value) const;
  virtual bool Remove(const char* name);
  virtual void RemoveAll() { m_entries.clear(); }
  virtual void RemoveByValue(uint32_t value);
  virtual void ForEach(Callback callback, void* context) const;
  virtual bool Equals(const DomainNameArchive& other) const { return m_entries == other.m_entries; }
  virtual void CopyFrom(const DomainNameArchive& other);
  uint32_t Count() const { return static_cast<uint32_t>(m_entries.size()); }

  // Wire form: the entry count as a 32-bit integer, then per entry in map order its name as a text
  // and its value as a 32-bit integer. -1 at the first failed write, else 0.
  template <class Socket>
  int WriteTo(Socket* socket) const;
  // Empties the archive, then reads the wire form; a name sent with length 0 is the empty name and a
  // repeated name keeps its first value. A failed read empties the archive again and gives -1.
  template <class Socket>
  int ReadFrom(Socket* socket);

 private:
  std::map<std::string, uint32_t> m_entries;
};

template <class Socket>
int DomainNameArchive::WriteTo(Socket* socket) const {
  if (!socket) return -1;
  if (socket->WriteInt32(static_cast<int32_t>(m_entries.size())) < 0) return -1;
  for (const auto& [name, value] : m_entries) {
    if (socket->WriteString(name.c_str()) < 0) return -1;
    if (socket->WriteInt32(static_cast<int32_t>(value)) < 0) return -1;
  }
  return 0;
}

template <class Socket>
int DomainNameArchive::ReadFrom(Socket* socket) {
  RemoveAll();
  if (!socket) return -1;
  int32_t count = 0;
  if (socket->ReadInt32(count) < 0) return -1;
  const uint32_t total = static_cast<uint32_t>(count);
  for (uint32_t i = 0; i < total; ++i) {
    char* name = nullptr;
    int32_t value = 0;
    if (socket->ReadString(&name) < 0 || socket->ReadInt32(value) < 0) {
      std::free(name);
      RemoveAll();
      return -1;
    }
    m_entries.emplace(name ? name : "", static_cast<uint32_t>(value));  // first value wins
    std::free(name);
  }
  return 0;
}
