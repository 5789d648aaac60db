// Stand-in content filter: keeps the rules and pattern lists (see ContentManager.h).
#include "Ostrel/services/ContentManager.h"

#include <cctype>

void MailHeaderRules::Clear() {
  AutoWriteLock hold(*this);
  m_rules.clear();
}

int MailHeaderRules::AddRule(int32_t selector, const std::u16string& pattern) {
  AutoWriteLock hold(*this);
  try {
    m_rules.push_back(HeaderRule{selector, pattern});
  } catch (...) {
    return -1;
  }
  return 0;
}

std::vector<HeaderRule> MailHeaderRules::Rules() {
  AutoReadLock hold(*this);
  return m_rules;
}

size_t MailHeaderRules::Count() {
  AutoReadLock hold(*this);
  return m_rules.size();
}

std::vector<std::string> ContentManager::SplitPatternList(const char* text) {
  std::vector<std::string> patterns;
  std::string item;
  for (const char* p = text ? text : "";; ++p) {
    if (*p == ';' || *p == '\0') {
      if (!item.empty()) patterns.push_back(item);
      item.clear();
      if (*p == '\0') break;
    } else {
      item.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
    }
  }
  return patterns;
}

void ContentManager::SetRemovePatterns(const char* text) {
  auto patterns = SplitPatternList(text);
  std::lock_guard<std::mutex> hold(m_mutex);
  m_removePatterns.swap(patterns);
}

void ContentManager::SetScanPatterns(const char* text) {
  auto patterns = SplitPatternList(text);
  std::lock_guard<std::mutex> hold(m_mutex);
  m_scanPatterns.swap(patterns);
}

std::vector<std::string> ContentManager::RemovePatterns() const {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_removePatterns;
}

std::vector<std::string> ContentManager::ScanPatterns() const {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_scanPatterns;
}

void ContentManager::SetWorkFolder(const std::string& folder) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_workFolder = folder;
}

std::string ContentManager::WorkFolder() const {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_workFolder;
}
