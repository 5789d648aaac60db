// SiteListFiles: the two list files of the site's DB folder, read at the site start and written with
// the settings. "ClassifiedDomains.list": one line "<class value>,<domain>" per entry of the
// classified-domains archive, in its order. "RegularExpressions.list" (UTF-16LE without byte-order
// mark): one line "<field>,<pattern>" per header rule, in list order. Saving replaces a file whole
// (ReplaceFile, FileSync.h): a crash or a full disk during the write leaves the old file as it was.
#pragma once
#include <mutex>
#include <string>

#include "FileSync.h"

class DomainNameArchive;
class MailHeaderRules;

class SiteListFiles {
 public:
  static constexpr const char* kClassifiedDomainsFile = "ClassifiedDomains.list";
  static constexpr const char* kHeaderRulesFile = "RegularExpressions.list";

  // folder: the DB folder, ending in '/'.
  // Empties the archive and fills it from the file; 0, or -1 when the file cannot be read (the
  // archive is then left as it was).
  int LoadClassifiedDomains(const std::string& folder, DomainNameArchive& archive);
  // 0, or -1 when the file could not be replaced (the old one stays).
  int SaveClassifiedDomains(const std::string& folder, DomainNameArchive& archive);
  // Removes every rule and adds those of the file; 0, -1 when the file cannot be read (the rules are
  // then left as they were) or a rule could not be added.
  int LoadHeaderRules(const std::string& folder, MailHeaderRules& rules);
  int SaveHeaderRules(const std::string& folder, MailHeaderRules& rules);

  // Tests: how the bytes of a saved file are written (a full disk); empty: write(2).
  void SetWriteFunction(FileWriteFunction write);

 private:
  int Save(const std::string& path, const std::string& bytes);

  std::mutex m_mutex;  // guards m_write
  FileWriteFunction m_write;
};
