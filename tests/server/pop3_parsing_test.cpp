// The POP3 server's command-line parsing and the RETR / TOP reply bodies made from message files:
// verbs in any case, arguments and numbers, the send copy of awkward files (bare line ends, dot
// lines, no end line, an end line across the read buffer), and the size that LIST reports, which
// must equal what a client keeps of RETR's reply.
#include <fcntl.h>
#include <sys/mman.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>

#include "Ostrel/server/POP3Command.h"
#include "Ostrel/server/POP3MessageCopy.h"
#include "support/ScopedTempDir.h"

namespace {

TEST(POP3CommandLine, VerbsAndArguments) {
  struct Case {
    const char* line;
    int code;
    const char* args;
  } cases[] = {
      {"USER john", kPOP3User, "john"},
      {"user John", kPOP3User, "John"},
      {"  pAsS   secret with blanks", kPOP3Pass, "secret with blanks"},
      {"STAT", kPOP3Stat, ""},
      {"list\t2", kPOP3List, "2"},
      {"TOP 1 10", kPOP3Top, "1 10"},
      {"XSENDER 3", kPOP3XSender, "3"},
      {"admz x", kPOP3Admz, "x"},
      {"chpw new", kPOP3Chpw, "new"},
      {"REMAIL a@b", kPOP3Remail, "a@b"},
      {"DelAll", kPOP3DelAll, ""},
      {"VERZ", kPOP3Verz, ""},
      {"CAPA", kPOP3Capa, ""},
      {"USERX john", kPOP3Unknown, "john"},
      {"US", kPOP3Unknown, ""},
      {"", kPOP3Blank, ""},
      {" \t ", kPOP3Blank, ""},
  };
  for (const Case& c : cases) {
    const char* args = nullptr;
    EXPECT_EQ(c.code, FindPOP3Command(c.line, &args)) << c.line;
    EXPECT_STREQ(c.args, args) << c.line;
  }
  // Every entry of the table is found by its own verb; a verb of 50 bytes is no command.
  for (const POP3CommandEntry& e : POP3CommandTable) EXPECT_EQ(e.code, FindPOP3Command(e.verb, nullptr));
  EXPECT_EQ(kPOP3Unknown, FindPOP3Command(std::string(50, 'A').c_str(), nullptr));
}

TEST(POP3CommandLine, WordsAndNumbers) {
  std::string word;
  const char* rest = NextPOP3Word("  john  d41d8c", word, 254);
  EXPECT_EQ("john", word);
  NextPOP3Word(rest, word, 254);
  EXPECT_EQ("d41d8c", word);
  NextPOP3Word("abcdef", word, 3);
  EXPECT_EQ("abc", word);
  EXPECT_EQ("pass word ", POP3RestOfLine("  pass word ", 254));
  EXPECT_EQ("pa", POP3RestOfLine("pass", 2));

  struct Case {
    const char* word;
    bool ok;
    long value;
  } cases[] = {
      {"1", true, 1},       {"0", true, 0},   {"0042", true, 42},         {"99999999999999", true, INT32_MAX},
      {"", false, 0},       {"-1", false, 0}, {"+1", false, 0},           {"1x", false, 0},
      {"x", false, 0},      {"1.5", false, 0},
  };
  for (const Case& c : cases) {
    long v = -7;
    EXPECT_EQ(c.ok, ParsePOP3Number(c.word, &v)) << c.word;
    if (c.ok) {
      EXPECT_EQ(c.value, v) << c.word;
    }
  }
}

class StringSink : public POP3CopySink {
 public:
  int Write(const char* data, size_t length) override {
    if (failAfter >= 0 && out.size() + length > size_t(failAfter)) return -1;
    out.append(data, length);
    return 0;
  }
  std::string out;
  long failAfter = -1;
};

// What a client keeps of a reply body: lines up to the terminating ".", one leading dot of each
// other line removed, every line ended by CR LF.
std::string Unstuff(const std::string& body) {
  std::string kept;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\r\n", pos);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(pos, end - pos);
    pos = end + 2;
    if (line == ".") break;
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
    kept += line + "\r\n";
  }
  return kept;
}

class MessageCopyTest : public ::testing::Test {
 protected:
  // Copies content as a message file (an in-memory file); lead is "L\r\n".
  int Copy(const std::string& content, int lines, StringSink& sink, uint64_t* size = nullptr) {
    const int fd = ::memfd_create("message", MFD_CLOEXEC);
    EXPECT_EQ(ssize_t(content.size()), ::write(fd, content.data(), content.size()));
    ::lseek(fd, 0, SEEK_SET);
    int error = 0;
    const int rc = CopyPOP3Message(fd, "L\r\n", lines, sink, &error);
    if (size) {
      ::lseek(fd, 0, SEEK_SET);
      POP3SizeCounter counter;
      EXPECT_EQ(kPOP3CopyDone, CopyPOP3Message(fd, "L\r\n", lines, counter, &error));
      *size = counter.Size();
    }
    ::close(fd);
    return rc;
  }
  ScopedTempDir dir;
};

TEST_F(MessageCopyTest, ReplyBodies) {
  const std::string stored = "A: 1\r\nB: 2\r\n\r\nbody1\r\n..dot\r\nbody3\r\n.\r\n";
  struct Case {
    const char* name;
    std::string content;
    int lines;
    std::string expected;
  } cases[] = {
      {"whole message", stored, kPOP3AllLines, "L\r\n" + stored},
      {"header only", stored, 0, "L\r\nA: 1\r\nB: 2\r\n\r\n.\r\n"},
      {"two body lines", stored, 2, "L\r\nA: 1\r\nB: 2\r\n\r\nbody1\r\n..dot\r\n.\r\n"},
      {"more lines than the body", stored, 50, "L\r\n" + stored},
      {"bare line ends", "A: 1\n\rb\nc\r.\n", kPOP3AllLines, "L\r\nA: 1\r\n\r\nb\r\nc\r\n.\r\n"},
      {"no end line", "A: 1\r\n\r\nb", kPOP3AllLines, "L\r\nA: 1\r\n\r\nb\r\n\r\n.\r\n"},
      {"end line cut short", "A: 1\r\n\r\nb\r\n.\r", kPOP3AllLines, "L\r\nA: 1\r\n\r\nb\r\n.\r\n"},
      {"end line without its line end", "A: 1\r\n\r\nb\r\n.", kPOP3AllLines, "L\r\nA: 1\r\n\r\nb\r\n.\r\n"},
      {"bytes after the end line", "A\r\n\r\nb\r\n.\r\nextra\r\n", kPOP3AllLines, "L\r\nA\r\n\r\nb\r\n.\r\n"},
      {"empty file", "", kPOP3AllLines, "L\r\n\r\n\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    StringSink sink;
    uint64_t size = 0;
    ASSERT_EQ(kPOP3CopyDone, Copy(c.content, c.lines, sink, &size)) << c.name;
    EXPECT_EQ(c.expected, sink.out) << c.name;
    if (c.lines == kPOP3AllLines) {
      EXPECT_EQ(Unstuff(sink.out).size(), size) << c.name;
    }
  }
}

TEST_F(MessageCopyTest, EndLineAcrossReadBuffer) {
  // The end line's bytes fall on both sides of the first read, at every offset around it.
  for (size_t shift = 0; shift < 7; ++shift) {
    std::string body(kPOP3ReadBufferSize - 10 + shift, 'x');
    for (size_t i = 78; i < body.size(); i += 80) body[i] = '\r', body[i + 1] = '\n';
    const std::string content = "H: v\r\n\r\n" + body + "\r\n.\r\nleft over";
    StringSink sink;
    uint64_t size = 0;
    ASSERT_EQ(kPOP3CopyDone, Copy(content, kPOP3AllLines, sink, &size));
    ASSERT_GE(sink.out.size(), 5u);
    EXPECT_EQ("\r\n.\r\n", sink.out.substr(sink.out.size() - 5)) << shift;
    EXPECT_EQ(std::string::npos, sink.out.find("left")) << shift;
    EXPECT_EQ(Unstuff(sink.out).size(), size) << shift;
  }
}

TEST_F(MessageCopyTest, SizeMatchesWhatTheClientKeepsForAnyContent) {
  std::mt19937 rng(1939);
  const char alphabet[] = {'.', '.', '\r', '\n', 'a', ' ', '\0'};
  for (int round = 0; round < 300; ++round) {
    std::string content;
    const int n = int(rng() % 200);
    for (int i = 0; i < n; ++i) content += alphabet[rng() % sizeof alphabet];
    StringSink sink;
    uint64_t size = 0;
    ASSERT_EQ(kPOP3CopyDone, Copy(content, kPOP3AllLines, sink, &size));
    // On the wire: CR LF line ends only, and the body ends with its terminating line.
    for (size_t i = 0; i < sink.out.size(); ++i) {
      if (sink.out[i] == '\r') {
        ASSERT_EQ('\n', sink.out[i + 1]) << round;
      }
      if (sink.out[i] == '\n') {
        ASSERT_EQ('\r', sink.out[i - 1]) << round;
      }
    }
    ASSERT_EQ(".\r\n", sink.out.substr(sink.out.size() - 3)) << round;
    ASSERT_EQ(Unstuff(sink.out).size(), size) << round << " [" << testing::PrintToString(content) << "] -> [" << testing::PrintToString(sink.out) << "]";
  }
}

// A whole message is copied in runs, not byte by byte: the result is the same as the line
// scanner's copy of every line (a TOP of more lines than any message has), for any content, with
// its line ends and end line on either side of a read buffer's edge.
TEST_F(MessageCopyTest, WholeMessageCopyEqualsTheLineScannersCopy) {
  std::mt19937 rng(1957);
  const char alphabet[] = {'.', '.', '\r', '\n', '\n', 'a', ' '};
  auto random = [&](size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += alphabet[rng() % sizeof alphabet];
    return text;
  };
  std::vector<std::string> contents;
  for (int round = 0; round < 400; ++round) contents.push_back(random(rng() % 120));
  // Around the read buffer's edge: plain lines, then random bytes across it.
  for (size_t shift = 0; shift < 12; ++shift) {
    for (int round = 0; round < 8; ++round) {
      std::string content;
      while (content.size() + 80 < kPOP3ReadBufferSize - 6 + shift) content += std::string(78, 'x') + "\r\n";
      content += std::string(kPOP3ReadBufferSize - 6 + shift - content.size(), 'y');
      contents.push_back(content + random(12));
    }
  }
  for (const char* edge : {"\r", "\r\n", "\n", ".\r", ".\r\n", "\r\n.", "\r\n.\r"}) {
    std::string content(kPOP3ReadBufferSize - std::strlen(edge) + 1, 'z');
    contents.push_back(content + edge + "\nafter\r\n.\r\n");
  }
  for (const std::string& content : contents) {
    StringSink whole, scanned;
    ASSERT_EQ(kPOP3CopyDone, Copy(content, kPOP3AllLines, whole));
    ASSERT_EQ(kPOP3CopyDone, Copy(content, INT_MAX, scanned));
    ASSERT_EQ(scanned.out, whole.out) << testing::PrintToString(content.substr(content.size() > 40 ? content.size() - 40 : 0));
  }
}

TEST_F(MessageCopyTest, ReadAndSinkFailures) {
  // A descriptor that cannot be read (a folder) is a read error, never a complete reply.
  const int fd = ::open(dir.path().c_str(), O_RDONLY);
  StringSink sink;
  int error = 0;
  EXPECT_EQ(kPOP3CopyReadError, CopyPOP3Message(fd, "L\r\n", kPOP3AllLines, sink, &error));
  EXPECT_NE(0, error);
  EXPECT_EQ(std::string::npos, sink.out.find(".\r\n"));
  ::close(fd);

  StringSink failing;
  failing.failAfter = 10;
  EXPECT_EQ(kPOP3CopySinkError, Copy("H: v\r\n\r\nbody line\r\n.\r\n", kPOP3AllLines, failing));
}

}  // namespace
