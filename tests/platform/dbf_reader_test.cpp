// The read-only xBase reader against tables written by python3-dbf: both memo pointer forms, the
// deleted flag, a memo file named in capitals, damaged headers and memo pointers refused with a
// reason, and the files left exactly as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include "platform/xbase/DbfReader.h"
#include "support/DbfFixtures.h"

namespace {

// Builds the fixture tables once for the whole suite and shares them, so no test may alter those
// files; damaging tests work on copies in their own temporary directories instead.
class DbfReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_fixtures = std::make_unique<DbfFixtures>(); }
  static void TearDownTestSuite() { s_fixtures.reset(); }
  // Each test stops here at once if the fixtures could not be written, rather than failing later
  // on a missing file.
  void SetUp() override { ASSERT_TRUE(s_fixtures->Ok()) << "python3-dbf could not write the fixtures"; }
  static std::string Path(const std::string& name) { return s_fixtures->Path(name); }
  static std::unique_ptr<DbfFixtures> s_fixtures;
};
// The static member is declared inside the class and needs this one definition outside it.
std::unique_ptr<DbfFixtures> DbfReaderTest::s_fixtures;

TEST_F(DbfReaderTest, ReadsFieldsRecordsDeletedFlagsAndMemosOfBothPointerForms) {
  // The same assertions run on all three tables, so they must hold identical fields and records
  // and differ only in how the memo is stored or named.
  for (const char* table : {"users.dbf", "vusers.dbf", "upper.dbf"}) {
    SCOPED_TRACE(table);
    DbfReader reader;
    ASSERT_EQ(reader.Open(Path(table)), 0) << reader.Error();
    ASSERT_EQ(reader.Fields().size(), 11u);
    EXPECT_EQ(reader.Fields()[0].name, "USER");
    EXPECT_EQ(reader.Fields()[0].type, 'C');
    EXPECT_EQ(reader.Fields()[0].length, 64);
    EXPECT_EQ(reader.Fields()[3].type, 'M');
    EXPECT_EQ(reader.FieldIndex("max_size"), 7);
    ASSERT_EQ(reader.RecordCount(), 4u);
    DbfReader::Record r;
    ASSERT_EQ(reader.ReadRecord(0, r), 0) << reader.Error();
    EXPECT_FALSE(r.deleted);
    EXPECT_EQ(r.values[0], "ALICE");
    // The stored value is padded with blanks to the field width; only trailing padding is trimmed.
    EXPECT_EQ(r.values[2], "pw one");  // inner blank kept, padding dropped
    EXPECT_EQ(r.values[3], "Alice Example");
    EXPECT_EQ(r.values[7], "1048576");
    ASSERT_EQ(reader.ReadRecord(1, r), 0);
    EXPECT_TRUE(r.deleted);
    ASSERT_EQ(reader.ReadRecord(2, r), 0);
    EXPECT_EQ(r.values[3], "Carol " + std::string(300, 'x'));  // a memo over several blocks
    EXPECT_EQ(r.values[6], "relay.example.test");
    ASSERT_EQ(reader.ReadRecord(3, r), 0);
    EXPECT_EQ(r.values[3], "");  // no memo
    // Index 4 equals RecordCount(), so it is one past the last record and is refused.
    EXPECT_EQ(reader.ReadRecord(4, r), -1);
  }
  DbfReader upper;
  ASSERT_EQ(upper.Open(Path("upper.dbf")), 0);
  // MemoPath() reports the memo file's name as found on disk, capital extension included.
  EXPECT_EQ(upper.MemoPath(), Path("upper.FPT"));
}

TEST_F(DbfReaderTest, ReadingChangesNeitherFileNorItsTimes) {
  const std::string table = Path("users.dbf"), memo = Path("users.fpt");
  const auto tableBytes = DbfFixtures::Bytes(table), memoBytes = DbfFixtures::Bytes(memo);
  // The table is stat'ed before Open, so a write during Open or any read would change its
  // modification time.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(table.c_str(), &before), 0);
  DbfReader reader;
  ASSERT_EQ(reader.Open(table), 0);
  DbfReader::Record r;
  for (uint32_t i = 0; i < reader.RecordCount(); ++i) ASSERT_EQ(reader.ReadRecord(i, r), 0);
  ASSERT_EQ(::stat(table.c_str(), &after), 0);
  EXPECT_EQ(DbfFixtures::Bytes(table), tableBytes);
  EXPECT_EQ(DbfFixtures::Bytes(memo), memoBytes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(DbfReaderTest, DamagedTablesAreRefusedWithAReason) {
  // Each case damages a copy of users.dbf (or removes its memo file) and names the expected reason.
  const std::vector<char> good = DbfFixtures::Bytes(Path("users.dbf"));
  // Keeps every byte offset touched by the damage cases, the largest being 32 + 3 * 32 + 16 = 144,
  // inside the file.
  ASSERT_GT(good.size(), 400u);
  struct Case {
    const char* what;
    std::function<void(std::vector<char>&)> damage;
    bool dropMemo;
    const char* reason;
  };
  // Offsets follow the xBase header: byte 0 is the version, byte 4 the low byte of the record
  // count, bytes 8 and 9 the little-endian header length (0x7FFF = 32767 here), byte 10 the low
  // byte of the record length, and 32-byte field descriptors start at 32, with the field width at
  // byte 16 of each.
  const Case cases[] = {
      {"short file", [](std::vector<char>& b) { b.resize(20); }, false, "shorter than a header"},
      {"version byte", [](std::vector<char>& b) { b[0] = 0x42; }, false, "not an xBase table"},
      {"header length past the end", [](std::vector<char>& b) { b[8] = char(0xFF); b[9] = char(0x7F); }, false,
       "header length"},
      {"no terminator", [](std::vector<char>& b) {
         // Blanks out every 0x0D byte in the first 700 bytes, which includes the
         // end-of-descriptors marker, while staying inside a shorter file.
         for (size_t i = 32; i < 700 && i < b.size(); ++i) if (b[i] == 0x0D) b[i] = 'X';
       }, false, "damaged table header"},
      {"record length", [](std::vector<char>& b) { b[10] = char(b[10] + 1); }, false, "record length"},
      {"more records than the file holds", [](std::vector<char>& b) { b[4] = 50; }, false, "records announced"},
      {"memo width", [](std::vector<char>& b) { b[32 + 3 * 32 + 16] = 8; }, false, "record length"},
      {"memo file missing", [](std::vector<char>&) {}, true, "memo file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    std::vector<char> bytes = good;
    c.damage(bytes);
    DbfFixtures::Write(dir.file("t.dbf"), bytes);
    // The memo copy takes the table's stem so the reader finds it beside t.dbf; dropMemo leaves it
    // out.
    if (!c.dropMemo) DbfFixtures::Write(dir.file("t.fpt"), DbfFixtures::Bytes(Path("users.fpt")));
    DbfReader reader;
    EXPECT_EQ(reader.Open(dir.file("t.dbf")), -1);
    // Only a fragment of the message is matched, so the rest of its wording may change.
    EXPECT_NE(reader.Error().find(c.reason), std::string::npos) << reader.Error();
  }
}

TEST_F(DbfReaderTest, MemoPointersOutsideTheMemoFileFailTheirRecordOnly) {
  const std::vector<char> good = DbfFixtures::Bytes(Path("users.dbf"));
  DbfReader probe;
  ASSERT_EQ(probe.Open(Path("users.dbf")), 0);
  const auto& memoField = probe.Fields()[3];
  // The header length is read little-endian from bytes 8 and 9; record 0 starts there, and adding
  // the memo field's offset reaches its pointer.
  const size_t headerLength = size_t(uint8_t(good[8])) | size_t(uint8_t(good[9])) << 8;
  const struct {
    const char* pointer;
    const char* reason;
  } cases[] = {{"    999999", "beyond the memo file"}, {"     12x45", "not a number"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    ScopedTempDir dir;
    std::vector<char> bytes = good;
    // Exactly ten bytes are overwritten, which assumes the memo field in users.dbf is ten wide.
    std::copy(c.pointer, c.pointer + 10, bytes.begin() + long(headerLength + memoField.offset));
    DbfFixtures::Write(dir.file("t.dbf"), bytes);
    DbfFixtures::Write(dir.file("t.fpt"), DbfFixtures::Bytes(Path("users.fpt")));
    DbfReader reader;
    ASSERT_EQ(reader.Open(dir.file("t.dbf")), 0) << reader.Error();
    DbfReader::Record r;
    EXPECT_EQ(reader.ReadRecord(0, r), -1);
    // Record index 0 is reported as record 1, so messages count from one.
    EXPECT_NE(reader.Error().find("record 1"), std::string::npos) << reader.Error();
    EXPECT_NE(reader.Error().find(c.reason), std::string::npos) << reader.Error();
    // A bad memo pointer fails only its own record; the reader stays open and later records still
    // read.
    EXPECT_EQ(reader.ReadRecord(2, r), 0) << reader.Error();
  }
}

TEST_F(DbfReaderTest, ATableWithoutMemoNeedsNoMemoFile) {
  DbfReader reader;
  ASSERT_EQ(reader.Open(Path("other.dbf")), 0) << reader.Error();
  EXPECT_EQ(reader.MemoPath(), "");
  DbfReader::Record r;
  ASSERT_EQ(reader.ReadRecord(0, r), 0);
  EXPECT_EQ(r.values, (std::vector<std::string>{"someone", "42"}));
  DbfReader missing;
  // Opening a path that does not exist fails with a reason, just as a damaged table does.
  EXPECT_EQ(missing.Open(Path("nothing.dbf")), -1);
  EXPECT_NE(missing.Error().find("no such file"), std::string::npos);
}

}  // namespace
