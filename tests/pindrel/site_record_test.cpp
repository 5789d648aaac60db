// The loader's site record: byte-exact against golden files, the acceptance rule of a record
// handed in, the "Addresses" value and the boot level of address entries.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Pindrel/SiteRecord.h"

using namespace pindrel;

namespace {

// Reads a fixture whole, in binary, from the source tree. A file that cannot be opened gives an
// empty vector, which each caller's empty check turns into a failure instead of a false match.
std::vector<uint8_t> Golden(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/pindrel/fixtures/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// One golden fixture: the record that must encode to its bytes, and the record those bytes must
// decode to. The two differ only where encoding cuts a text.
struct GoldenCase {
  const char* file;
  SiteRecord record;     // what is encoded
  SiteRecord decoded;    // what the golden bytes read back as (texts cut at 259 bytes)
};

// Three cases: one address entry; texts longer than the 259-byte limit, together with two entries
// and non-zero fourth and fifth fields; and a record with no entries and an empty mail path.
std::vector<GoldenCase> GoldenCases() {
  SiteRecord one{"vhdemo", "demo.test", "/var/lib/quorvex/vhDemo", 1, 0, {{0x7F000001, 2525, 2110, 2417}}};
  // The key name is 302 bytes, the domain 400 and the path 271, so encoding must cut each one.
  // longOut holds what survives.
  SiteRecord longIn{"vh" + std::string(300, 'k'), std::string(400, 'd'), "/" + std::string(270, 'm'), 0, 6,
                    {{0x7F000001, 25, 110, 2417}, {0, 0, 25, 0}}};
  SiteRecord longOut = longIn;
  longOut.keyName.resize(259);
  longOut.domainName.resize(259);
  longOut.mailPath.resize(259);
  SiteRecord empty{"vhnone", "none.test", "", 0, 0, {}};
  return {{"site_record_one.bin", one, one},
          {"site_record_long.bin", longIn, longOut},
          {"site_record_empty.bin", empty, empty}};
}

// Each fixture is checked both ways. Encoding must match byte for byte, and decoding must use up
// exactly the whole file and give the expected record. SiteRecordSize must also predict the file
// length without encoding.
TEST(SiteRecord, EncodesAndDecodesTheGoldenBytes) {
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> golden = Golden(c.file);
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(EncodeSiteRecord(c.record), golden);
    SiteRecord back;
    size_t used = 0;
    ASSERT_TRUE(DecodeSiteRecord(golden.data(), golden.size(), back, &used));
    EXPECT_EQ(used, golden.size());
    EXPECT_EQ(back, c.decoded);
    EXPECT_EQ(SiteRecordSize(c.record), golden.size());
  }
}

// The golden one-entry record states 804 as its size in its first four bytes. Decoding must refuse
// any disagreement between that size, the array length and the entry count.
TEST(SiteRecord, RefusesARecordWhoseSizeDisagrees) {
  const std::vector<uint8_t> good = Golden("site_record_one.bin");
  auto withSize = [&](uint32_t size) {
    std::vector<uint8_t> bytes = good;
    // Writes the size low byte first over bytes 0 to 3.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(size >> (8 * i));
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool accepted;
  };
  std::vector<uint8_t> shortArray(good.begin(), good.end() - 1);
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0xEE);
  std::vector<uint8_t> twoCounted = good;
  twoCounted[792] = 2;  // says two entries, holds one
  // "bytes after the record" is accepted because decoding reads only as far as the stated size.
  // The 700-byte case ends before byte 792, where the count sits, so even the fixed part of the
  // record is incomplete.
  const Case cases[] = {
      {"as stated", good, true},
      {"size one more", withSize(805), false},
      {"size one less", withSize(803), false},
      {"array shorter than the size", shortArray, false},
      {"bytes after the record", trailing, true},
      {"count above the entries held", twoCounted, false},
      {"shorter than the fixed part", std::vector<uint8_t>(good.begin(), good.begin() + 700), false},
  };
  for (const Case& c : cases) {
    SiteRecord r;
    EXPECT_EQ(DecodeSiteRecord(c.bytes.data(), c.bytes.size(), r), c.accepted) << c.what;
  }
}

// DomainName spans bytes 264 to 523, which is 260 bytes. Filling all of them leaves no terminator,
// so the decoder must stop at 259 characters and must not run into the mail path that follows.
TEST(SiteRecord, TextWithoutItsNulIsReadUpToTheFieldLimit) {
  std::vector<uint8_t> bytes = Golden("site_record_one.bin");
  std::fill(bytes.begin() + 264, bytes.begin() + 524, 'x');  // DomainName without a NUL
  SiteRecord r;
  ASSERT_TRUE(DecodeSiteRecord(bytes.data(), bytes.size(), r));
  EXPECT_EQ(r.domainName, std::string(259, 'x'));
  EXPECT_EQ(r.mailPath, "/var/lib/quorvex/vhDemo");
}

// The cases show the level as three bits: 4 when the address is 0, 2 when the SMTP port is 0 and 1
// when the POP3 port is 0. The administration port never changes it. For example, address 0 with
// SMTP 25 and POP3 0 gives 4 + 1 = 5.
TEST(SiteRecord, BootLevelOfAddressEntries) {
  struct Case {
    SiteAddress entry;
    uint32_t level;
  } cases[] = {
      {{0x7F000001, 25, 110, 2417}, 0}, {{0x7F000001, 25, 0, 2417}, 1},
      {{0x7F000001, 0, 110, 2417}, 2},  {{0x7F000001, 0, 0, 0}, 3},
      {{0, 25, 110, 0}, 4},             {{0, 25, 0, 0}, 5},
      {{0, 0, 25, 0}, 6},               {{0, 0, 0, 0}, 7},
  };
  for (const Case& c : cases) EXPECT_EQ(SiteBootLevel(c.entry), c.level) << c.level;
  // An empty list has level 0. The list whose entries have levels 0, 6 and 4 has level 6.
  EXPECT_EQ(SiteBootLevel(std::vector<SiteAddress>{}), 0u);
  EXPECT_EQ(SiteBootLevel(std::vector<SiteAddress>{{0x7F000001, 25, 110, 0}, {0, 0, 25, 0}, {0, 25, 110, 0}}), 6u);
}

// Two listeners on one port of one address cannot both start: the first pair that would is named
// (an entry's port 0 is the default port, 0xFFFF no listener, address 0 every address).
TEST(SiteRecord, ListenersThatWouldShareAPortAreNamed) {
  constexpr uint32_t kLoopback = 0x7F000001;
  struct Case {
    const char* what;
    std::vector<SiteAddress> entries;
    std::string clash;  // empty: none
  } cases[] = {
      {"ports of their own", {{kLoopback, 2525, 2110, 2417}}, ""},
      {"SMTP and POP3", {{kLoopback, 2525, 2525, 2417}},
       "the SMTP listener on 127.0.0.1:2525 and the POP3 listener on 127.0.0.1:2525"},
      {"all three", {{kLoopback, 2525, 2525, 2525}},
       "the administration listener on 127.0.0.1:2525 and the SMTP listener on 127.0.0.1:2525"},
      {"administration and POP3", {{kLoopback, 2525, 2417, 0}},
       "the administration listener on 127.0.0.1:2417 and the POP3 listener on 127.0.0.1:2417"},
      {"a default port given again", {{kLoopback, 0, 25, 0}},
       "the SMTP listener on 127.0.0.1:25 and the POP3 listener on 127.0.0.1:25"},
      {"listeners left out", {{kLoopback, 0xFFFF, 0xFFFF, 2417}, {kLoopback, 2525, 0xFFFF, 0xFFFF}}, ""},
      {"two addresses", {{kLoopback, 25, 110, 2417}, {kLoopback + 1, 25, 110, 2417}}, ""},
      {"one address twice", {{kLoopback, 2525, 2110, 2417}, {kLoopback, 2526, 2111, 2417}},
       "the administration listener on 127.0.0.1:2417 and the administration listener on 127.0.0.1:2417"},
      {"every address and one of them", {{kLoopback, 2525, 2110, 2417}, {0, 2526, 2525, 2418}},
       "the SMTP listener on 127.0.0.1:2525 and the POP3 listener on 0.0.0.0:2525"},
      {"every address twice", {{0, 0, 0, 0}, {0, 0, 0, 0}},
       "the administration listener on 0.0.0.0:2417 and the administration listener on 0.0.0.0:2417"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SiteListenerClash(c.entries), c.clash.empty() ? "" : c.clash + " cannot share one port") << c.what;
}

// ParseSiteAddresses refuses an empty value and lengths of 15 and 9, which are not multiples of
// ten. The ten demo bytes give one entry, and encoding that entry must give back the same ten
// bytes.
TEST(SiteRecord, AddressesValueIsANonZeroMultipleOfTen) {
  std::vector<SiteAddress> entries;
  EXPECT_FALSE(ParseSiteAddresses({}, entries));
  EXPECT_FALSE(ParseSiteAddresses(std::vector<uint8_t>(15, 1), entries));
  EXPECT_FALSE(ParseSiteAddresses(std::vector<uint8_t>(9, 1), entries));
  const std::vector<uint8_t> demo = {0x01, 0x00, 0x00, 0x7f, 0xdd, 0x09, 0x3e, 0x08, 0x71, 0x09};
  ASSERT_TRUE(ParseSiteAddresses(demo, entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (SiteAddress{0x7F000001, 2525, 2110, 2417}));
  EXPECT_EQ(EncodeSiteAddresses(entries), demo);
}

}  // namespace
