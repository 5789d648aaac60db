// ContentManager: header rules, attachment removal and virus scanning of stored messages. Stand-in
// until the content filter is built: it keeps the header rules (selector and pattern, in list order)
// and the two attachment pattern lists for real, because the rules file and the administration link
// store and read them, but checks no message (every check passes).
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Locks.h"

class VirtualAgent;

struct HeaderRule {
  int32_t selector = 0;      // 0 From, 1 To, 2 CC, 3 Subject; others match nothing
  std::u16string pattern;
  bool operator==(const HeaderRule&) const = default;
};

// The ordered rule list; its own lock is the rules lock (shared to read, exclusive to replace).
class MailHeaderRules : public ReaderWriterSync {
 public:
  virtual void Clear();
  // Appends a rule under the write lock; 0 or -1.
  virtual int AddRule(int32_t selector, const std::u16string& pattern);
  // A copy of the rules in list order, taken under the read lock.
  std::vector<HeaderRule> Rules();
  size_t Count();

 private:
  std::vector<HeaderRule> m_rules;
};

class ContentManager {
 public:
  // Marks the stand-in (see StandInWarnings.h); the real service has no such member.
  static constexpr bool kStandIn = true;

  // Made by the server object with itself; the stand-in needs nothing of it.
  explicit ContentManager(VirtualAgent& /*site*/) {}
  virtual ~ContentManager() = default;
  ContentManager(const ContentManager&) = delete;
  ContentManager& operator=(const ContentManager&) = delete;

  MailHeaderRules& HeaderRules() { return m_rules; }

  // SMTP reply codes; 200 passes.
  virtual int CheckHeaderRulesFile(const char* /*path*/) { return 200; }
  virtual int RemoveAttachments(const char* /*path*/) { return 200; }
  virtual int ScanAttachments(const char* /*path*/, std::string& report) {
    report.clear();
    return 200;
  }

  // The settings RemoveAttachmentFilter and ScanVirusFilter: split at ';', empty items dropped,
  // upper-cased.
  virtual void SetRemovePatterns(const char* text);
  virtual void SetScanPatterns(const char* text);
  std::vector<std::string> RemovePatterns() const;
  std::vector<std::string> ScanPatterns() const;
  // The base work folder (the site's PREPROC folder).
  virtual void SetWorkFolder(const std::string& folder);
  std::string WorkFolder() const;

  static std::vector<std::string> SplitPatternList(const char* text);

 private:
  MailHeaderRules m_rules;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_removePatterns;
  std::vector<std::string> m_scanPatterns;
  std::string m_workFolder;
};
