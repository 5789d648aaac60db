// SiteListFiles: the two list files of the site's DB folder, read at the site start and written with
// the settings. "ClassifiedDomains.list": one line "<class value>,<domain>" per entry of the
// classified-domains archive, in its order. "RegularExpressions.list" (UTF-16LE without byte-order
// mark): one line "<field>,<pattern>" per header rule, in list order. Saving replaces a file whole
// (ReplaceFile, FileSync.h): a crash or a full disk during the write leaves the old file as it was,
// and what a killed save left beside it is removed when the file is next read.
#pragma once
#include <string>
#include <vector>

class DomainNameArchive;
class MailHeaderRules;
struct HeaderRule;

class SiteListFiles {
 public:
  static constexpr const char* kClassifiedDomainsFile = "ClassifiedDomains.list";
  static constexpr const char* kHeaderRulesFile = "RegularExpressions.list";

  // folder: the DB folder, ending in '/'. Each load first removes the new files that a save cut
  // short by a killed process left beside its file (ReplaceFile's "<file>.new<pid>-<n>").
  // Empties the archive and fills it from the file; 0, or -1 when the file cannot be read (the
  // archive is then left as it was).
  int LoadClassifiedDomains(const std::string& folder, DomainNameArchive& archive);
  // 0, or -1 when the file could not be replaced (the old one stays; the trace says why).
  int SaveClassifiedDomains(const std::string& folder, DomainNameArchive& archive);
  // Removes every rule and adds those of the file; 0, -1 when the file cannot be read (the rules are
  // then left as they were) or a rule could not be added.
  int LoadHeaderRules(const std::string& folder, MailHeaderRules& rules);
  int SaveHeaderRules(const std::string& folder, const std::vector<HeaderRule>& rules);

 private:
  static void RemoveLeftovers(const std::string& path);
  static int Save(const std::string& path, const std::string& bytes);
};
