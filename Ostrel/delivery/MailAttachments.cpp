// MailAttachments (see MailAttachments.h).
#include "Ostrel/delivery/MailAttachments.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>

#include "FileRegion.h"
#include "MIMECodecs.h"
#include "MIMEMail.h"
#include "MIMEPart.h"
#include "MappedFile.h"
#include "PartNames.h"
#include "RandomNumber.h"
#include "SystemInfo.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "WideText.h"
#include "Ostrel/delivery/VirusScannerPlugin.h"

namespace {

constexpr size_t kMaxExtension = 10;
constexpr int kNameAttempts = 16;

bool IsMultipartBoundary(const MIMEPartInfo& info) { return !info.boundary.empty(); }

bool EqualsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return i == a.size() && b[i] == '\0';
}

// The extension of an attachment name reduced to letters and digits (".exe" of "x.exe"), or empty: a
// scanner may pick the file type by it, and nothing else of the name reaches the disk.
std::string SafeExtension(const std::string& name) {
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext;
  for (size_t i = dot + 1; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c)) return "";
    ext.push_back(static_cast<char>(c));
  }
  if (ext.empty() || ext.size() > kMaxExtension) return "";
  return "." + ext;
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Where the message text of a stored file ends: before its end-of-data line ("." and its line end after
// a line end), which belongs to no part, so that no removal ever cuts it; the file's end without one.
const char* StoredTextEnd(const char* begin, const char* end) {
  const std::string_view text(begin, static_cast<size_t>(end - begin));
  for (std::string_view line : {std::string_view(".\r\n"), std::string_view(".\n")})
    if (text.size() > line.size() && text.substr(text.size() - line.size()) == line &&
        text[text.size() - line.size() - 1] == '\n')
      return end - line.size();
  return end;
}

// The walk of CollectParts over one entity: every part of it (MIMEPart::ForEachPart), nested multiparts
// followed while the depth is below the limit, each named leaf whose name matches handed to `found`.
struct PartWalk {
  const char* fileStart;
  int limit;
  const std::vector<std::string>& patterns;
  const char* path;  // for the trace only; may be null
  std::function<void(CollectedPart&&)> found;
  // Set when a nested multipart lies at the limit: what is inside it was not looked at.
  mutable bool incomplete = false;

  // The number of parts of [begin, end) (0 when it is not a split multipart).
  long long Walk(int depth, const char* begin, const char* end) const {
    MIMEPart<const char*> entity(begin, end);
    entity.FindHeaderEnd();
    entity.ParseContentHeaders();
    return entity.ForEachPart([&](const char* partBegin, const char* partEnd) {
      MIMEPart<const char*> part(partBegin, partEnd);
      part.FindHeaderEnd();
      part.ParseContentHeaders();
      if (IsMultipartBoundary(part.info())) {
        if (depth < limit) {
          if (Walk(depth + 1, partBegin, partEnd) > 0) return;
        } else {
          incomplete = true;
          TraceLog(TRACE_CORE, TRACE_WARNING,
                   "Parts nested deeper than %d levels are not looked at: %s <%x:%x>; the message is refused", limit,
                   path ? path : "message", static_cast<unsigned>(partBegin - fileStart),
                   static_cast<unsigned>(partEnd - partBegin));
        }
      }
      // A leaf, a multipart without parts or one at the limit: every name it may be saved under,
      // from each copy of its Content-Type (name) and Content-Disposition (filename) fields.
      CollectedPart match;
      bool named = false;
      std::vector<std::u16string> names;
      const std::pair<MIMEHeaderRegexes::Id, const char*> fields[] = {
          {MIMEHeaderRegexes::ContentType, "name"}, {MIMEHeaderRegexes::ContentDisposition, "filename"}};
      for (const auto& field : fields) {
        const char* attribute = field.second;
        part.ForEachHeader(MIMEHeaderRegexes::Get(field.first),
                           [&](const std::string& value, long) { CollectPartNames(value, attribute, names); });
      }
      for (std::u16string& name : names) {
        std::string local;
        WideToAnsiString(local, name.c_str());
        if (MailAttachments::NameMatches(local, patterns)) {
          match.name = std::move(name);
          match.localName = std::move(local);
          named = true;
          break;
        }
      }
      if (!named) return;
      match.offset = static_cast<uint64_t>(partBegin - fileStart);
      match.length = static_cast<uint64_t>(partEnd - partBegin);
      found(std::move(match));
    });
  }
};

}  // namespace

std::vector<std::string> MailAttachments::SplitPatternList(const char* text) {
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

void MailAttachments::SetRemovePatterns(const char* text) { m_removePatterns = SplitPatternList(text); }
void MailAttachments::SetScanPatterns(const char* text) { m_scanPatterns = SplitPatternList(text); }

bool MailAttachments::NameMatches(const std::string& name, const std::vector<std::string>& patterns) {
  const size_t slash = name.find_last_of("/\\");
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  // A file saved under "x.exe." or "x.exe " is x.exe.
  while (!last.empty() && (last.back() == '.' || last.back() == ' ')) last.pop_back();
  for (char& c : last) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& pattern : patterns)
    if (WildcardMatch(pattern.c_str(), last.c_str())) return true;
  return false;
}

int MailAttachments::CollectParts(int depth, int limit, const char* fileStart, const char* begin, const char* end,
                                  const std::vector<std::string>& patterns, std::vector<CollectedPart>& parts,
                                  const char* path) {
  PartWalk walk{fileStart, limit, patterns, path, [&parts](CollectedPart&& part) { parts.push_back(std::move(part)); }};
  walk.Walk(depth, begin, end);
  return walk.incomplete ? kNotWalkedWhole : 0;
}

int MailAttachments::RemoveAttachments(const char* path) { return RemoveAttachments(path, m_removePatterns); }

int MailAttachments::RemoveAttachments(const char* path, const std::vector<std::string>& patterns) {
  // Only the ranges are kept, contiguous ones merged (runs of removed parts), and every matching part
  // goes in one rewrite of the file.
  std::vector<FileRange> ranges;
  {
    MappedFile file;
    file.Open(path ? path : "");
    const char* begin = reinterpret_cast<const char*>(file.Begin());
    PartWalk walk{begin, kMaxMIMEDepth, patterns, path, [&](CollectedPart&& part) {
                    TraceLog(TRACE_CORE, TRACE_DETAIL, "Remove %s <%s:%x:%x>", path, part.localName.c_str(),
                             static_cast<unsigned>(part.offset), static_cast<unsigned>(part.length));
                    if (!ranges.empty() && ranges.back().offset + ranges.back().length == part.offset)
                      ranges.back().length += part.length;
                    else
                      ranges.push_back({part.offset, part.length});
                  }};
    walk.Walk(0, begin, StoredTextEnd(begin, begin + file.Size()));
    // Parts that could not be looked at may hold what the patterns remove: the message is not let
    // through as if they did not.
    if (walk.incomplete) return kRemovalRefused;
  }
  if (ranges.empty()) return 0;
  return RemoveFileRanges(path, std::move(ranges));
}

std::string MailAttachments::WritePartFile(const std::string& folder, const std::string& name, const char* body,
                                           const char* end) {
  const std::string extension = SafeExtension(name);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "A%08x%08x", SystemRandom.Next(), SystemRandom.Next());
    const std::string path = folder + "/" + stem + extension;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot create %s (%d)", path.c_str(), errno);
      return "";
    }
    MIMEPart_Base64 decoder;
    const long long written = decoder.DecodeToStream(
        std::string_view(body, static_cast<size_t>(end - body)),
        [fd](const char* data, size_t n) { return WriteAll(fd, data, n); });
    const bool closed = ::close(fd) == 0;
    if (written < 0 || !closed) {
      TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot write %s (%d)", path.c_str(), errno);
      ::unlink(path.c_str());
      return "";
    }
    return path;
  }
  return "";
}

int MailAttachments::ScanAttachments(const char* path, std::string& report) {
  return ScanAttachments(path, m_scanPatterns, report);
}

int MailAttachments::ScanAttachments(const char* path, const std::vector<std::string>& patterns, std::string& report) {
  if (!VirusScannerPlugin::IsLoaded()) return kClean;
  int folder = -1;
  int result = kClean;
  try {
    MappedFile file;
    file.Open(path ? path : "");
    const char* begin = reinterpret_cast<const char*>(file.Begin());
    std::vector<CollectedPart> parts;
    if (CollectParts(0, kMaxMIMEDepth, begin, begin, StoredTextEnd(begin, begin + file.Size()), patterns, parts,
                     path) ==
        kNotWalkedWhole) {
      report = "Attachments nested deeper than " + std::to_string(kMaxMIMEDepth) + " levels cannot be scanned";
      return kNotWalkable;
    }
    // Only base64 parts are scanned, each by a run of the scanner: a message that would need more runs
    // than the bound is refused before the first.
    // Each with the name it matched by (the scan file takes its extension).
    std::vector<std::pair<std::unique_ptr<MIMEMail<const char*>>, std::string>> toScan;
    for (const CollectedPart& part : parts) {
      const char* partBegin = begin + part.offset;
      auto entity = std::make_unique<MIMEMail<const char*>>(partBegin, partBegin + part.length);
      entity->FindHeaderEnd();
      entity->ParseContentHeaders();
      const std::string& encoding = entity->info().transferEncoding;
      if (!encoding.empty() && !EqualsNoCase(encoding, "base64")) continue;
      if (toScan.size() == kMaxScannedParts) {
        TraceLog(TRACE_CORE, TRACE_WARNING, "Scanning attachments: %s has more than %zu parts to scan",
                 path ? path : "", kMaxScannedParts);
        report = "More than " + std::to_string(kMaxScannedParts) + " attachments to scan";
        return kTooManyToScan;
      }
      toScan.emplace_back(std::move(entity), part.localName);
    }
    if (toScan.empty()) return kClean;
    folder = AcquireWorkFolder();
    if (folder < 0) {
      TraceLog(TRACE_CORE, TRACE_ERROR, "No work folder for the antivirus scan");
      return kNotScanned;
    }
    const std::string work = WorkFolderPath(folder);
    for (const auto& [scanned, name] : toScan) {
      const MIMEMail<const char*>& entity = *scanned;
      const std::string scanFile = WritePartFile(work, name, entity.bodyBegin(), entity.end());
      if (scanFile.empty()) {
        result = kNotScanned;
        break;
      }
      TraceLog(TRACE_CORE, TRACE_INFO, "Scanning attachment: %s", scanFile.c_str());
      std::string text;
      const VirusScannerPlugin::ScanOutcome outcome = VirusScannerPlugin::ScanFile(scanFile, work, text);
      ::unlink(scanFile.c_str());
      if (outcome == VirusScannerPlugin::kNotScanned) {
        TraceLog(TRACE_CORE, TRACE_ERROR, "Scanning attachment: %s could not be scanned", scanFile.c_str());
        result = kNotScanned;
        break;
      }
      if (outcome == VirusScannerPlugin::kInfected) {
        TraceLog(TRACE_CORE, TRACE_WARNING, "Scanning attachment: %s with error %s", scanFile.c_str(), text.c_str());
        report = text;
        result = kFound;
        break;
      }
    }
  } catch (const std::exception& e) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot scan %s: %s", path ? path : "", e.what());
    result = kNotScanned;
  }
  if (folder >= 0) ReleaseWorkFolder(folder);
  return result;
}

void MailAttachments::SetWorkFolder(const std::string& base) {
  std::lock_guard<std::mutex> hold(m_folderMutex);
  m_base = base;
  if (!m_base.empty() && m_base.back() != '/') m_base.push_back('/');
  if (m_base.empty()) return;
  for (int i = 0; i < kWorkFolders; ++i) {
    const std::string folder = m_base + "VIR" + std::to_string(i);
    if (!SystemInfo::CreateFolderPath(folder.c_str()) || SystemInfo::DeleteFolderTree(folder.c_str(), false) != 0)
      TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot prepare the work folder %s", folder.c_str());
  }
}

std::string MailAttachments::WorkFolder() const {
  std::lock_guard<std::mutex> hold(m_folderMutex);
  return m_base;
}

std::string MailAttachments::WorkFolderPath(int index) const {
  std::lock_guard<std::mutex> hold(m_folderMutex);
  return m_base + "VIR" + std::to_string(index);
}

int MailAttachments::AcquireWorkFolder() {
  std::unique_lock<std::mutex> hold(m_folderMutex);
  if (m_base.empty()) return -1;
  for (;;) {
    for (int i = 0; i < kWorkFolders; ++i) {
      if (!m_busy[i]) {
        m_busy[i] = true;
        return i;
      }
    }
    m_folderFree.wait(hold);
  }
}

void MailAttachments::ReleaseWorkFolder(int index) {
  if (index < 0 || index >= kWorkFolders) return;
  {
    std::lock_guard<std::mutex> hold(m_folderMutex);
    m_busy[index] = false;
  }
  m_folderFree.notify_one();
}
