// The composer of generated mail (compared byte for byte with golden files, with a fixed clock and
// host names) and the in-place insertion and removal of byte ranges in files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "FileRegion.h"
#include "MIMEComposer.h"
#include "MIMEMail.h"
#include "Clock.h"
#include "support/FileText.h"
#include "support/MimeTestUtil.h"
#include "support/ScopedTempDir.h"
#include "support/ScopedTimeZone.h"

namespace {

void Spit(const std::string& path, const std::string& data) {
  // Writes in binary mode and truncates, so every case starts from the same bytes.
  std::ofstream(path, std::ios::binary) << data;
}

// Writes through a temporary file (as the callers do) and returns the bytes.
template <class Fn>
std::string Compose(Fn&& fn) {
  // fn must return 0 for success. The stream is flushed and rewound before the bytes are read
  // back, and fclose also removes the tmpfile.
  FILE* f = tmpfile();
  EXPECT_EQ(fn(f), 0);
  fflush(f);
  rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

class MimeComposer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host-name callbacks, together with zone_ and time_, make every generated field
    // repeatable, so output can be compared byte for byte with the golden files. All three hold
    // for the life of each test.
    MIMEComposerSite site;
    site.localHostName = [] { return std::string("mail.example.com"); };
    site.firstLocalDomain = [] { return std::string("example.com"); };
    SetMIMEComposerSite(site);
  }
  // Sun, 3 Dec 2006 14:05:09 +0800.
  ScopedTimeZone zone_{"CST-8"};
  Clock::ScopedFixedTime time_{1165125909};
};

// Files in a folder.
int CountFiles(const std::string& folder) {
  int n = 0;
  // Directories count as well as regular files, so any leftover temporary file or folder makes the
  // total exceed 1.
  for (const auto& e : std::filesystem::directory_iterator(folder)) n += e.is_regular_file() || e.is_directory();
  return n;
}

}  // namespace

TEST_F(MimeComposer, GeneratedHeaderMatchesGolden) {
  // WriteGeneratedHeader takes the flags by reference and sets further bits in them: starting from
  // 0x40, the call returns with 0x20 and 0x10 added as well.
  uint32_t flags = 0x40;
  std::string notice = Compose([&](FILE* f) {
    return WriteGeneratedHeader(f, flags, 0x1234ABCD, 0x00000001, 0xFFFFFFFF, nullptr, nullptr, nullptr, "bob",
                                "example.org", "Undeliverable mail");
  });
  EXPECT_EQ(flags, 0x40u | 0x20u | 0x10u);
  EXPECT_EQ(notice, ReadMimeFixture("golden_notice_header.eml"));

  flags = 0x01;  // the message already has a Message-ID: none is written
  // The subject carries a CR LF followed by more header text. The golden file fixes exactly how
  // that value is written out.
  std::string list = Compose([&](FILE* f) {
    return WriteGeneratedHeader(f, flags, 1, 2, 3, "List \"Owner\"", "owner", "lists.example.com", nullptr, nullptr,
                                "Evil\r\nBcc: victim@example.net");
  });
  EXPECT_EQ(flags, 0x01u | 0x10u);
  EXPECT_EQ(list, ReadMimeFixture("golden_list_header.eml"));
}

TEST_F(MimeComposer, MultipartFrameMatchesGoldenAndParsesBack) {
  const char* boundary = "------===QUORVEX===0001.0002.0003.0004.0005.0006===QUORVEX";
  std::string msg = Compose([&](FILE* f) {
    uint32_t flags = 0;
    // Each writer returns nonzero on failure. The lambda then returns -1 at once, and the EXPECT
    // in Compose reports it.
    if (WriteGeneratedHeader(f, flags, 7, 8, 9, "Postmaster", "postmaster", "example.com", "alice", "example.net",
                             "Delivery report"))
      return -1;
    if (WriteMultipartHeader(f, boundary, "multipart/report; report-type=delivery-status", nullptr)) return -1;
    if (fputs("\r\nThis is a MIME message.\r\n", f) < 0) return -1;
    if (WritePartHeader(f, boundary, "text/plain; charset=us-ascii", "7bit", "Notification", nullptr)) return -1;
    if (fputs("Your message could not be delivered.", f) < 0) return -1;
    if (WritePartHeader(f, boundary, "message/rfc822", nullptr, nullptr, "attachment; filename=\"original.eml\""))
      return -1;
    if (fputs("Subject: original", f) < 0) return -1;
    return WriteClosingBoundary(f, boundary);
  });
  EXPECT_EQ(msg, ReadMimeFixture("golden_report.eml"));

  // Parsing the composed message back checks that composer and parser agree on the boundary, the
  // decoded Subject and From, two parts, and the filename taken from the second part's
  // disposition.
  MIMEMail<const char*> mail(msg.data(), msg.data() + msg.size());
  ASSERT_TRUE(mail.FindHeaderEnd());
  mail.ParseContentHeaders();
  mail.ExtractHeaders();
  EXPECT_EQ(mail.info().boundary, boundary);
  EXPECT_EQ(Utf8(mail.headers().Subject), "Delivery report");
  EXPECT_EQ(Utf8(mail.headers().From), "Postmaster <postmaster@example.com>");
  ASSERT_EQ(mail.SplitParts(), 2);
  const char *b, *e;
  ASSERT_TRUE(mail.GetPartRange(1, b, e));
  MIMEPart<const char*> part(b, e);
  part.FindHeaderEnd();
  part.ParseContentHeaders();
  EXPECT_EQ(part.info().fileName, "original.eml");

  // With no media type given, the header defaults to multipart/mixed and puts the boundary on a
  // folded continuation line. The encoding argument adds a Content-Transfer-Encoding field.
  std::string plain = Compose([&](FILE* f) { return WriteMultipartHeader(f, "b", nullptr, "7bit"); });
  EXPECT_EQ(plain, "MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n     boundary=\"b\"\r\n"
                   "Content-Transfer-Encoding: 7bit\r\n");
}

TEST_F(MimeComposer, FailedWritesReportMinusOne) {
  // "/dev/null" is opened read-only, so every write fails and each writer must report -1. A null
  // stream also gives -1.
  FILE* ro = fopen("/dev/null", "r");
  ASSERT_NE(ro, nullptr);
  uint32_t flags = 0;
  EXPECT_EQ(WriteGeneratedHeader(ro, flags, 1, 2, 3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(WriteClosingBoundary(ro, "b"), -1);
  fclose(ro);
  EXPECT_EQ(WritePartHeader(nullptr, "b", nullptr, nullptr, nullptr, nullptr), -1);
}

TEST(MimeBoundary, NewBoundaryShape) {
  std::string a = NewBoundary(), b = NewBoundary();
  // Six groups of four uppercase hex digits sit between the fixed markers, and two successive
  // calls must differ.
  boost::regex shape(R"(------===QUORVEX===([0-9A-F]{4}\.){5}[0-9A-F]{4}===QUORVEX)");
  EXPECT_TRUE(boost::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);
}

TEST(FileRegion, InsertRemoveAndBounds) {
  ScopedTempDir dir;
  // A positive length inserts that many fill bytes at the offset, and a negative one removes that
  // many bytes. An offset at or past the end, or a length of 0, leaves the bytes unchanged. For
  // example, {3, -2} removes "de" from "abcdefgh".
  const std::string path = dir.file("B000000010000000200000003.EML");
  struct Case {
    uint64_t offset;
    int64_t length;
    const char* result;
  } cases[] = {
      {3, 2, "abc##defgh"},
      {0, 1, "#abcdefgh"},
      {3, -2, "abcfgh"},
      {6, -100, "abcdef"},     // removal is cut at the end of the file
      {8, 3, "abcdefgh"},      // an offset at the end changes nothing
      {100, -1, "abcdefgh"},
      {2, 0, "abcdefgh"},
  };
  for (const auto& c : cases) {
    Spit(path, "abcdefgh");
    // The mode is set before each run so that the later check shows the rewrite kept the file's
    // own permissions, not a default.
    chmod(path.c_str(), 0640);
    EXPECT_EQ(ShiftFileTail(path.c_str(), c.offset, c.length, '#'), 0);
    EXPECT_EQ(FileText(path), c.result) << c.offset << " " << c.length;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(CountFiles(dir.path()), 1);  // no temporary file left behind
  }
  Spit(path, "0123456789");
  // RemoveFileBytes takes an offset and a count: bytes 2 to 6 ("23456") go, leaving "01789".
  EXPECT_EQ(RemoveFileBytes(path.c_str(), 2, 5), 0);
  EXPECT_EQ(FileText(path), "01789");
  // A file that does not exist gives a nonzero result.
  EXPECT_NE(ShiftFileTail(dir.file("missing.eml").c_str(), 0, 1, 0), 0);
}

TEST(FileRegion, RangesAreRemovedInOneRewrite) {
  ScopedTempDir dir;
  // Ranges are (offset, length) pairs. In the overlapping case, {2,4}, {3,1} and {5,3} together
  // cover offsets 2 to 7, so "234567" goes and "0189" remains.
  const std::string path = dir.file("ranges.eml");
  const struct {
    std::vector<FileRange> ranges;
    const char* result;
  } cases[] = {
      {{}, "0123456789"},
      {{{2, 3}}, "0156789"},
      {{{7, 1}, {0, 2}, {4, 1}}, "235689"},  // any order
      {{{2, 4}, {3, 1}, {5, 3}}, "0189"},   // overlapping ranges count once
      {{{8, 100}, {20, 1}}, "01234567"},    // cut at the end; beyond it nothing
      {{{0, 10}}, ""},
  };
  for (const auto& c : cases) {
    Spit(path, "0123456789");
    chmod(path.c_str(), 0640);
    EXPECT_EQ(RemoveFileRanges(path.c_str(), c.ranges), 0);
    EXPECT_EQ(FileText(path), c.result);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(CountFiles(dir.path()), 1);
  }
  EXPECT_NE(RemoveFileRanges(dir.file("missing.eml").c_str(), {{0, 1}}), 0);
}

TEST(FileRegion, LargeFileCrossesBlocks) {
  ScopedTempDir dir;
  const std::string path = dir.file("big.eml");
  std::string data;
  // 50000 bytes make every operation span many buffer fills. Inserting 40000 'Z' bytes and then
  // removing the same span must restore the data exactly.
  for (int i = 0; i < 50000; ++i) data += static_cast<char>('a' + i % 26);
  Spit(path, data);
  ASSERT_EQ(ShiftFileTail(path.c_str(), 20000, 40000, 'Z'), 0);
  std::string expect = data.substr(0, 20000) + std::string(40000, 'Z') + data.substr(20000);
  EXPECT_EQ(FileText(path), expect);
  ASSERT_EQ(RemoveFileBytes(path.c_str(), 20000, 40000), 0);
  EXPECT_EQ(FileText(path), data);
  // After removing offsets 100 to 30099 and 40000 to 44999, what remains is the first 100 bytes,
  // 9900 bytes from 30100, and everything from 45000 on.
  ASSERT_EQ(RemoveFileRanges(path.c_str(), {{40000, 5000}, {100, 30000}}), 0);
  EXPECT_EQ(FileText(path), data.substr(0, 100) + data.substr(30100, 9900) + data.substr(45000));
}

TEST(FileRegion, FailureLeavesTheFileUntouched) {
  if (geteuid() == 0) {
    // Root ignores folder permissions; a file whose folder cannot take the temporary file is made
    // with a path that cannot be renamed over instead: a folder in place of the file.
    ScopedTempDir dir;
    const std::string path = dir.file("sub");
    mkdir(path.c_str(), 0700);
    EXPECT_NE(ShiftFileTail(path.c_str(), 0, 1, 0), 0);
    EXPECT_EQ(CountFiles(dir.path()), 1);
    rmdir(path.c_str());
    return;
  }
  // As non-root, a folder at mode 0500 cannot take the temporary file, so the call must fail.
  // Write access is restored before reading, so the checks and the folder's own cleanup can
  // proceed.
  ScopedTempDir dir;
  const std::string path = dir.file("m.eml");
  Spit(path, "content");
  chmod(dir.path().c_str(), 0500);
  EXPECT_NE(ShiftFileTail(path.c_str(), 1, 1, 0), 0);
  chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(FileText(path), "content");
  EXPECT_EQ(CountFiles(dir.path()), 1);
}

TEST(FileRegion, CopyAndFillRegions) {
  // CopyFileRegion moves bytes from the source's current position. After "0123" and three '-'
  // bytes, the request for 100 bytes finds only "456789" left: it writes those six bytes and then
  // reports EIO.
  ScopedTempDir dir;
  Spit(dir.file("src"), "0123456789");
  FILE* src = fopen(dir.file("src").c_str(), "rb");
  FILE* dst = fopen(dir.file("dst").c_str(), "wb");
  EXPECT_EQ(CopyFileRegion(fileno(src), fileno(dst), 4), 0);
  EXPECT_EQ(FillFileRegion(fileno(dst), 3, '-'), 0);
  EXPECT_EQ(CopyFileRegion(fileno(src), fileno(dst), 100), EIO);  // the source ends early
  fclose(src);
  fclose(dst);
  EXPECT_EQ(FileText(dir.file("dst")), "0123---456789");
}
