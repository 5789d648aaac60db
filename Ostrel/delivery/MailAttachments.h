// MailAttachments: the attachment side of the content filter: removal of the parts whose names match
// the removal patterns, and the antivirus scan of the parts whose names match the scan patterns, each
// part written alone into one of eight work folders and handed to the plug-in.
//
// The pattern lists are guarded by the caller (the content manager's removal and scan locks, held only
// to set or copy them); the work folders by their own mutex.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// One part recorded by CollectParts: names, and its bytes in the message file (from its delimiter line
// to the next one).
struct CollectedPart {
  std::u16string name;    // the decoded Content-Type name parameter
  std::string localName;  // the same in the local code page
  uint64_t offset = 0;
  uint64_t length = 0;
};

class MailAttachments {
 public:
  static constexpr int kWorkFolders = 8;
  // ScanAttachments results.
  enum ScanResult : int {
    kClean = 0,       // nothing infected (or nothing to scan, or no plug-in)
    kFound = 1,       // the scanner reported a finding; the report is set
    kNotScanned = 2,  // a part could not be scanned (scanner, file or work folder failure)
    kTooManyToScan = 3,  // more than kMaxScannedParts parts to scan: none was; the report says so
    kNotWalkable = 4,    // parts nested deeper than kMaxMIMEDepth: none was scanned; the report says so
  };
  // CollectParts: a nested multipart lies at the depth limit, so not every part was looked at.
  static constexpr int kNotWalkedWhole = 1;
  // RemoveAttachments: parts lie deeper than kMaxMIMEDepth; nothing was removed and the message is to
  // be refused (what cannot be looked at is never let through).
  static constexpr int kRemovalRefused = -2;
  // The most parts one message may have scanned: each is a run of the scanner, a process of its own.
  static constexpr size_t kMaxScannedParts = 256;

  MailAttachments() = default;
  virtual ~MailAttachments() = default;
  MailAttachments(const MailAttachments&) = delete;
  MailAttachments& operator=(const MailAttachments&) = delete;

  // RemoveAttachmentFilter and ScanVirusFilter: split at ';', empty items dropped, upper-cased.
  virtual void SetRemovePatterns(const char* text);
  virtual void SetScanPatterns(const char* text);
  const std::vector<std::string>& RemovePatterns() const { return m_removePatterns; }
  const std::vector<std::string>& ScanPatterns() const { return m_scanPatterns; }
  static std::vector<std::string> SplitPatternList(const char* text);

  // Removes every part whose name matches the removal patterns from the file, all in one rewrite.
  // 0, the system error of the rewrite, or kRemovalRefused (the file is left as it is). Throws when
  // the file cannot be read.
  virtual int RemoveAttachments(const char* path);
  // Scans every base64 part whose name matches the scan patterns with the loaded plug-in; a ScanResult.
  // Without a plug-in nothing is scanned (kClean); with more such parts than kMaxScannedParts, or parts
  // nested deeper than kMaxMIMEDepth, neither.
  virtual int ScanAttachments(const char* path, std::string& report);
  // The same with the caller's copy of the patterns, so that no lock need be held while they run.
  int RemoveAttachments(const char* path, const std::vector<std::string>& patterns);
  int ScanAttachments(const char* path, const std::vector<std::string>& patterns, std::string& report);

  // Remembers the base folder (the site's PREPROC folder) and makes and empties base + "VIR0" to
  // base + "VIR7".
  virtual void SetWorkFolder(const std::string& base);
  std::string WorkFolder() const;
  std::string WorkFolderPath(int index) const;

  // True when the name's last component (after the last '/' or '\'), upper-cased, matches a pattern
  // ('*' any run, '?' any one byte).
  static bool NameMatches(const std::string& name, const std::vector<std::string>& patterns);
  // Records the named leaf parts of [begin, end) that match the patterns: every part of every
  // multipart, however many, descending into nested multiparts while depth is below limit. A nested
  // multipart without parts is a leaf; one at the limit has its own name looked at, and the parts inside
  // it are not: a warning names their range (in `path`, when given). 0, or kNotWalkedWhole when a
  // multipart lay at the limit.
  static int CollectParts(int depth, int limit, const char* fileStart, const char* begin, const char* end,
                          const std::vector<std::string>& patterns, std::vector<CollectedPart>& parts,
                          const char* path = nullptr);

  // The first free work folder, marked busy; waits while all eight are busy. -1 without a base folder.
  int AcquireWorkFolder();
  void ReleaseWorkFolder(int index);

 private:
  // Writes the decoded part into a new file of the folder; its path, or empty on failure.
  static std::string WritePartFile(const std::string& folder, const std::string& name, const char* body,
                                   const char* end);

  std::vector<std::string> m_removePatterns;
  std::vector<std::string> m_scanPatterns;
  mutable std::mutex m_folderMutex;
  std::condition_variable m_folderFree;
  std::string m_base;
  bool m_busy[kWorkFolders] = {};
};
