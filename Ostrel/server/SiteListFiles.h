// SiteListFiles: the two list files of the site's DB folder, read at the site start and written with
// the settings. "ClassifiedDomains.list": one line "<class value>,<domain>" per entry of the
// classified-domains archive, in its order. "RegularExpressions.list" (UTF-16LE without byte-order
// mark): one line "<field>,<pattern>" per header rule, in list order. Saving replaces a file whole
// (ReplaceFile, FileSync.h): a crash or a full disk during the write leaves the old file as it was,
// and what a killed save left beside it is removed when the file is next read.
//
// No save loses a line of the operator's: a line a load does not understand (no comma, a value or
// field that is not a number, a blank domain or one listed before, a pattern that does not compile)
// is not used, is named in the trace and the system log, and is written back as it stood after the
// lines of the entries; a file that is there but cannot be read, or not read whole (a rules file of an
// odd number of bytes, whose last line is then not used), is not written by the start's save (only an
// administration change replaces it).
#pragma once
#include <mutex>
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
  // 0, or -1 when the file could not be replaced (the old one stays; the trace says why). With
  // change false (the start's save), a file the load could not read is left as it is (0).
  int SaveClassifiedDomains(const std::string& folder, DomainNameArchive& archive, bool change = true);
  // Puts the rules of the file in place of the old ones at once; 0, -1 when the file cannot be read
  // or the rules could not be replaced. A missing file leaves the rules as they were; a file that is
  // there but cannot be read makes every check refuse for now (MailHeaderRules::SetUnreadable) until
  // it is read or the rules are changed.
  int LoadHeaderRules(const std::string& folder, MailHeaderRules& rules);
  // Whether the last load of the classified domains could not read the file (its list not used).
  bool DomainsUnread();
  int SaveHeaderRules(const std::string& folder, const std::vector<HeaderRule>& rules, bool change = true);

 private:
  // What a file's last load left for its saves: the lines not understood, as they stood (without
  // their line ends), and whether the file was there but could not be read whole.
  template <class Line>
  struct Kept {
    std::vector<Line> lines;
    bool unreadable = false;
    std::string said;  // the read failure last told to the operator (a load that fails again says nothing)
  };

  static void RemoveLeftovers(const std::string& path);
  static int Save(const std::string& path, const std::string& bytes);
  // After a failed read of path: a missing file is a new site's (or one taken away while it could not
  // be read, which is said); another failure marks the file unreadable and is told (unless it was told
  // at the last load): true when it was told now.
  template <class Line>
  static bool ReadFailed(const std::string& path, Kept<Line>& kept);
  // After a read of path that succeeds: a failure told before is followed by its end. Then kept
  // starts anew.
  template <class Line>
  static void ReadAgain(const std::string& path, Kept<Line>& kept);

  std::mutex m_mutex;  // guards the two below
  Kept<std::string> m_domains;
  Kept<std::u16string> m_rules;
};
