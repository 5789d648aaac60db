// The client kit's reply-line reader and field checks: every line case fed whole and in fragments.
#include <gtest/gtest.h>

#include <string>

#include "Kettrane/core/KitCommandLine.h"
#include "Kettrane/core/KitFields.h"
#include "Kettrane/core/KitReplyLine.h"
#include "Kettrane/core/KitStrings.h"

namespace {

// The result of one feeding run: the reader's step, its collected text, and how many input bytes
// it consumed.
struct LineOutcome {
  KitReplyLine::Step step;
  std::string text;
  size_t used;
};

// Feeds the data in pieces of the given size until the line ends; the same outcome is expected for
// every piece size.
LineOutcome FeedInPieces(const std::string& data, size_t piece) {
  KitReplyLine line;
  size_t offset = 0;
  // Feeding stops once the line leaves NeedMore, so bytes after the line end are never fed. For
  // example, "+OK ready\r\n+OK next\r\n" ends with offset 11.
  while (offset < data.size() && line.Current() == KitReplyLine::Step::NeedMore) {
    size_t used = 0;
    // The last piece is cut to what remains of the data, and offset advances only by the bytes the
    // reader actually took.
    line.Feed(data.data() + offset, std::min(piece, data.size() - offset), &used);
    offset += used;
  }
  return {line.Current(), line.Text(), offset};
}

TEST(KitReplyLineTest, LinesInEveryFragmentation) {
  using Step = KitReplyLine::Step;
  // kBufferSize bounds a line. full-1 text bytes plus CR and one more byte end in Done with full+1
  // used, while full bytes without a CR end in Overflow.
  const size_t full = KitReplyLine::kBufferSize;
  struct Case {
    const char* name;
    std::string data;
    Step step;
    std::string text;
    size_t used;
    // The kind depends only on the first text byte: + is positive, - is negative, and anything
    // else, including empty text, is neither. After a CR, whatever byte follows is consumed as the
    // line end. A lone LF ends the text, but the line still runs on to its CR, and LFs fill the
    // buffer too.
    KitReplyLine::Kind kind;
  } cases[] = {
      {"positive", "+OK ready\r\n+OK next\r\n", Step::Done, "+OK ready", 11, KitReplyLine::kPositive},
      {"negative", "-ERR no\r\n", Step::Done, "-ERR no", 9, KitReplyLine::kNegative},
      {"neither", "OK\r\n", Step::Done, "OK", 4, KitReplyLine::kNeither},
      {"empty", "\r\n", Step::Done, "", 2, KitReplyLine::kNeither},
      {"any byte after CR ends the line", "+OK\rX+OK\r\n", Step::Done, "+OK", 5, KitReplyLine::kPositive},
      {"lone LF ends the text only", "+OK\nnot text\r\n", Step::Done, "+OK", 14, KitReplyLine::kPositive},
      {"leading LF leaves no text", "\n+OK\r\n", Step::Done, "", 6, KitReplyLine::kNeither},
      {"no CR yet", "+OK waiting\n", Step::NeedMore, "+OK waiting", 12, KitReplyLine::kPositive},
      {"CR as the last byte so far", "+OK\r", Step::NeedMore, "+OK", 4, KitReplyLine::kPositive},
      {"longest line", std::string(full - 1, '+') + "\r\n", Step::Done, std::string(full - 1, '+'), full + 1,
       KitReplyLine::kPositive},
      {"full buffer without CR", std::string(full, '-') + "\r\n", Step::Overflow, std::string(full - 1, '-'),
       full, KitReplyLine::kNegative},
      {"line feeds fill the buffer too", "+" + std::string(full, '\n'), Step::Overflow, "+", full,
       KitReplyLine::kPositive},
  };
  for (const Case& c : cases) {
    // Pieces from one byte to far more than the input must give the same step, text and count, so
    // the reader cannot depend on where a read happens to end.
    for (size_t piece : {1, 2, 5, 10, 100, 100000}) {
      const LineOutcome out = FeedInPieces(c.data, piece);
      EXPECT_EQ(c.step, out.step) << c.name << " in pieces of " << piece;
      EXPECT_EQ(c.text, out.text) << c.name << " in pieces of " << piece;
      EXPECT_EQ(c.used, out.used) << c.name << " in pieces of " << piece;
    }
    KitReplyLine line;
    // A null used pointer is accepted. Classify works on whatever text was collected, even after
    // Overflow, as the full-buffer cases show.
    line.Feed(c.data.data(), c.data.size(), nullptr);
    EXPECT_EQ(c.kind, line.Classify()) << c.name;
  }
}

// Once in Overflow the reader stays there, even on a CR. Reset clears the step and the text, so
// the same object can read the next line.
TEST(KitReplyLineTest, ResetStartsANewLine) {
  KitReplyLine line;
  const std::string first = std::string(KitReplyLine::kBufferSize, 'x');
  EXPECT_EQ(KitReplyLine::Step::Overflow, line.Feed(first.data(), first.size(), nullptr));
  EXPECT_EQ(KitReplyLine::Step::Overflow, line.Feed('\r'));
  line.Reset();
  const std::string second = "-ERR\r\n";
  EXPECT_EQ(KitReplyLine::Step::Done, line.Feed(second.data(), second.size(), nullptr));
  EXPECT_EQ("-ERR", line.Text());
}

// CheckFieldText gives 0 for acceptable text, kKitFieldEmpty for an empty string, and
// kKitFieldIllegal for any space or control character. HasControlCharacter counts tab, NUL, CR, LF
// and DEL but not a space. IsBlankField is true for empty or spaces-only text.
TEST(KitFieldsTest, Checks) {
  struct Case {
    std::string text;
    int check;     // CheckFieldText
    bool control;  // HasControlCharacter
    bool blank;    // IsBlankField
  } cases[] = {
      {"", kKitFieldEmpty, false, true},          {"john", 0, false, false},
      {"mail.example.net", 0, false, false},      {"jo hn", kKitFieldIllegal, false, false},
      {" ", kKitFieldIllegal, false, true},       {"john\r\nDELE 1", kKitFieldIllegal, true, false},
      {"a\tb", kKitFieldIllegal, true, false},    {std::string("a\0b", 3), kKitFieldIllegal, true, false},
      {"del\x7f", kKitFieldIllegal, true, false}, {"pass word", kKitFieldIllegal, false, false},
      {"p\xc3\xa4ss", 0, false, false},  // UTF-8 letters are no control characters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.check, CheckFieldText(c.text)) << c.text;
    EXPECT_EQ(c.control, HasControlCharacter(c.text)) << c.text;
    EXPECT_EQ(c.blank, IsBlankField(c.text)) << c.text;
  }
}

// Only a single argument is looked at. setup or install selects Setup, and remove or uninstall
// selects Remove, in any letter case. --help and -h must be lower case. No argument shows the
// dialog; extra or unknown arguments are a usage error.
TEST(KitCommandLineTest, OneArgumentIgnoringCase) {
  struct Case {
    std::vector<const char*> argv;
    KitCommand command;
  } cases[] = {
      {{"kettrane"}, KitCommand::ShowDialog},
      {{"kettrane", "setup"}, KitCommand::Setup},
      {{"kettrane", "SETUP"}, KitCommand::Setup},
      {{"kettrane", "Install"}, KitCommand::Setup},
      {{"kettrane", "remove"}, KitCommand::Remove},
      {{"kettrane", "UnInstall"}, KitCommand::Remove},
      // Anything else is a usage error, not the dialog.
      {{"kettrane", "setup", "now"}, KitCommand::UsageError},
      {{"kettrane", "setups"}, KitCommand::UsageError},
      {{"kettrane", "-setup"}, KitCommand::UsageError},
      {{"kettrane", "--bogus"}, KitCommand::UsageError},
      {{"kettrane", "--help"}, KitCommand::Help},
      {{"kettrane", "-h"}, KitCommand::Help},
      {{"kettrane", "--HELP"}, KitCommand::UsageError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.command, KitCommandOf(static_cast<int>(c.argv.size()), c.argv.data()))
        << (c.argv.size() > 1 ? c.argv[1] : "(none)");
  }
}

TEST(KitCommandLineTest, TranslationFilesOnlyBesideTheProgram) {
  // For an absolute program folder, the candidates are listed beside the program first and then
  // under ../share/kettrane/translations. Each comes as the plain name, then the full locale, then
  // the language part before the underscore.
  EXPECT_EQ((std::vector<std::string>{
                "/opt/kit/bin/translations/kettrane.qm",
                "/opt/kit/bin/translations/kettrane_de_DE.qm",
                "/opt/kit/bin/translations/kettrane_de.qm",
                "/opt/kit/bin/../share/kettrane/translations/kettrane.qm",
                "/opt/kit/bin/../share/kettrane/translations/kettrane_de_DE.qm",
                "/opt/kit/bin/../share/kettrane/translations/kettrane_de.qm",
            }),
            KitTranslationFiles("/opt/kit/bin", "de_DE"));
  // No folder relative to the current one, and no locale name that could walk out of the folder.
  EXPECT_TRUE(KitTranslationFiles("", "de_DE").empty());
  // Any relative folder, such as bin or ., gives no files at all, whatever the locale.
  EXPECT_TRUE(KitTranslationFiles("bin", "de_DE").empty());
  EXPECT_TRUE(KitTranslationFiles(".", "de").empty());
  // A locale holding path characters is dropped rather than failing the call, which leaves only
  // the two plain kettrane.qm candidates.
  EXPECT_EQ((std::vector<std::string>{"/k/translations/kettrane.qm",
                                      "/k/../share/kettrane/translations/kettrane.qm"}),
            KitTranslationFiles("/k", "../../etc/x"));
}

TEST(KitCommandLineTest, ProgramPathIsThisTestsAbsolutePath) {
  const std::string path = KitProgramPath();
  ASSERT_FALSE(path.empty());
  // KitProgramPath gives the running executable's absolute path, so this test binary's own name
  // must appear in it.
  EXPECT_EQ('/', path[0]);
  EXPECT_NE(std::string::npos, path.find("kettrane_kit_reply_line_test"));
}

}  // namespace
