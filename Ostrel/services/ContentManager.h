// ContentManager: the content filter of the server object. It bundles the header rules, the removal
// of attachments and the antivirus scan of stored message files, and turns their results into SMTP
// reply codes for the SMTP session (at receipt) and the background scanner (held messages):
//   200 pass; 521 refused (a rule matched, a virus was found); 551 refused (unexpected failure);
//   451 try again later (the file could not be read or changed, or the scanner could not scan).
// Each check takes a copy of its patterns under the read side of its lock and runs without it, so
// sessions and scan workers check in parallel and a change of the settings never waits for a check.
#pragma once
#include <string>
#include <vector>

#include "Locks.h"
#include "MIMEStandardHeaders.h"
#include "Ostrel/delivery/MailAttachments.h"
#include "Ostrel/delivery/MailHeaderRules.h"

class VirtualAgent;

class ContentManager {
 public:
  static constexpr int kPass = 200;
  static constexpr int kRefused = 521;
  static constexpr int kTryLater = 451;
  static constexpr int kFailed = 551;

  ContentManager() = default;
  // Made by the server object with itself; the filter needs nothing of it.
  explicit ContentManager(VirtualAgent& /*site*/) {}
  virtual ~ContentManager() = default;
  ContentManager(const ContentManager&) = delete;
  ContentManager& operator=(const ContentManager&) = delete;

  // The rules (checks read a snapshot of the list; see MailHeaderRules.h).
  MailHeaderRules& HeaderRules() { return m_rules; }

  // 200, 521 when a rule matches, 451 when the file cannot be read, a rule cannot be decided within
  // the check's budget, or the rules file could not be read.
  virtual int CheckHeaderRulesFile(const char* path);
  // The same, asking `wanted` now and then; false (the check is no longer wanted) answers 451.
  int CheckHeaderRulesFile(const char* path, const MailHeaderRules::Wanted& wanted);
  // 200, 521, or 451 when a rule cannot be decided.
  virtual int CheckHeaderRules(const MIMEStandardHeaders& headers);
  // 200 (matching parts removed, or none), 521 when parts lie deeper than the walk goes (nothing is
  // removed), 451 when the file could not be read or rewritten.
  virtual int RemoveAttachments(const char* path);
  // 200 clean (or no plug-in), 521 a finding (report: the scanner's report) or a message the scan
  // cannot take (too many parts to scan, parts nested too deep; the report says so), 451 not scanned.
  virtual int ScanAttachments(const char* path, std::string& report);

  // The settings RemoveAttachmentFilter and ScanVirusFilter (see MailAttachments::SplitPatternList).
  virtual void SetRemovePatterns(const char* text);
  virtual void SetScanPatterns(const char* text);
  std::vector<std::string> RemovePatterns();
  std::vector<std::string> ScanPatterns();
  // The base work folder (the site's PREPROC folder): its eight scan folders are made and emptied.
  virtual void SetWorkFolder(const std::string& folder);
  std::string WorkFolder() const { return m_attachments.WorkFolder(); }
  MailAttachments& Attachments() { return m_attachments; }

  static std::vector<std::string> SplitPatternList(const char* text) {
    return MailAttachments::SplitPatternList(text);
  }

 private:
  ReaderWriterSync m_removalLock;
  ReaderWriterSync m_scanLock;
  MailHeaderRules m_rules;
  MailAttachments m_attachments;
};
