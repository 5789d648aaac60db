// ContentManager (see ContentManager.h).
#include "Ostrel/services/ContentManager.h"

#include "TraceLog.h"

int ContentManager::CheckHeaderRulesFile(const char* path) { return m_rules.CheckMessageFile(path); }

int ContentManager::CheckHeaderRulesFile(const char* path, const MailHeaderRules::Wanted& wanted) {
  return m_rules.CheckMessageFile(path, wanted);
}

int ContentManager::CheckHeaderRules(const MIMEStandardHeaders& headers) { return m_rules.Match(headers); }

int ContentManager::RemoveAttachments(const char* path) {
  // The patterns as they stand now: a change of the setting never waits for a message's removal.
  const std::vector<std::string> patterns = RemovePatterns();
  try {
    const int rc = m_attachments.RemoveAttachments(path, patterns);
    if (rc == 0) return kPass;
    if (rc == MailAttachments::kRemovalRefused) return kRefused;
    // A file that could not be rewritten (a disk error) is not the message's fault.
    TraceLog(TRACE_CORE, TRACE_ERROR, "Removing attachments of %s failed (%d)", path ? path : "", rc);
    return kTryLater;
  } catch (const std::exception& e) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Removing attachments of %s failed: %s", path ? path : "", e.what());
    return kTryLater;
  }
}

int ContentManager::ScanAttachments(const char* path, std::string& report) {
  // The patterns as they stand now: a change of the setting never waits for a message's scan.
  const std::vector<std::string> patterns = ScanPatterns();
  report.clear();
  try {
    switch (m_attachments.ScanAttachments(path, patterns, report)) {
      case MailAttachments::kClean:
        return kPass;
      case MailAttachments::kNotScanned:
        return kTryLater;
      default:
        return kRefused;
    }
  } catch (const std::exception& e) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Scanning %s failed: %s", path ? path : "", e.what());
    return kFailed;
  }
}

void ContentManager::SetRemovePatterns(const char* text) {
  AutoWriteLock hold(m_removalLock);
  m_attachments.SetRemovePatterns(text);
}

void ContentManager::SetScanPatterns(const char* text) {
  AutoWriteLock hold(m_scanLock);
  m_attachments.SetScanPatterns(text);
}

std::vector<std::string> ContentManager::RemovePatterns() {
  AutoReadLock hold(m_removalLock);
  return m_attachments.RemovePatterns();
}

std::vector<std::string> ContentManager::ScanPatterns() {
  AutoReadLock hold(m_scanLock);
  return m_attachments.ScanPatterns();
}

void ContentManager::SetWorkFolder(const std::string& folder) { m_attachments.SetWorkFolder(folder); }
