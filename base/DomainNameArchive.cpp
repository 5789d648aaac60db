// DomainNameArchive lookups and changes (see DomainNameArchive.h).
#include "DomainNameArchive.h"

#include <cstring>

// The name is copied into the map; an existing entry keeps its value, so a duplicate name, like a
// null one, gives false and changes nothing.
bool DomainNameArchive::Add(const char* name, uint32_t value) {
  if (!name) return false;
  return m_entries.emplace(name, value).second;
}

bool DomainNameArchive::Find(const char* name, uint32_t* value) const {
  if (!name) return false;
  auto it = m_entries.find(name);
  if (it == m_entries.end()) return false;
  if (value) *value = it->second;
  return true;
}

// An exact entry is taken whatever its value; failing that, each parent suffix after a dot is
// tried, nearest first: "a.b.c" tries "b.c", then "c".
bool DomainNameArchive::FindWithParents(const char* name, uint32_t* value) const {
  if (!name) return false;
  if (Find(name, value)) return true;
  // Values of 16 and above belong to their exact name only.
  for (const char* dot = std::strchr(name, '.'); dot; dot = std::strchr(dot + 1, '.')) {
    auto it = m_entries.find(dot + 1);
    if (it != m_entries.end() && it->second < 16) {
      if (value) *value = it->second;
      return true;
    }
  }
  return false;
}

bool DomainNameArchive::Remove(const char* name) {
  return name && m_entries.erase(name) > 0;
}

void DomainNameArchive::RemoveByValue(uint32_t value) {
  std::erase_if(m_entries, [value](const auto& entry) { return entry.second == value; });
}

// The walk ends early as soon as the callback returns 0; a null callback visits nothing.
void DomainNameArchive::ForEach(Callback callback, void* context) const {
  if (!callback) return;
  for (const auto& [name, value] : m_entries)
    if (callback(name.c_str(), value, context) == 0) break;
}

// Copying onto itself is skipped; otherwise this archive's entries are replaced, not merged.
void DomainNameArchive::CopyFrom(const DomainNameArchive& other) {
  if (&other != this) m_entries = other.m_entries;
}
