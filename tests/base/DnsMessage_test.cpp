// DNS message encoding and decoding: label-form names, the query bytes, compression pointers
// (loops included), truncated messages at every length, and the selection of mail hosts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "DnsMessage.h"
#include "support/FakeDnsServer.h"

using namespace std::string_literals;

namespace {

// Returns the label form with its closing root byte, or "<null>" when EncodeDnsName refuses the
// name, so that refusals compare in the same tables; the returned buffer is released with
// std::free.
std::string Encoded(const char* dotted) {
  char* labels = EncodeDnsName(dotted);
  if (!labels) return "<null>";
  std::string out(labels, std::char_traits<char>::length(labels) + 1);
  // The label form holds no NUL before its end, so strlen + 1 is its length.
  std::free(labels);
  return out;
}

// Views the string's bytes as unsigned without copying them, so the string must outlive each
// pointer taken from it.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

// Only a trailing dot is accepted. The empty name, a lone dot, empty labels and labels longer than
// 63 bytes all give null; 63 fits because the length byte is 0x3f.
TEST(DnsName, EncodeTable) {
  const std::string label63 = std::string(63, 'x') + ".com";
  const std::string label64 = std::string(64, 'x') + ".com";
  struct {
    const char* dotted;
    std::string labels;
  } cases[] = {
      {"example.com", "\7example\3com\0"s},
      {"example.com.", "\7example\3com\0"s},
      {"a", "\1a\0"s},
      {"", "<null>"},
      {nullptr, "<null>"},
      {".", "<null>"},
      {"a..b", "<null>"},
      {".a", "<null>"},
      {label63.c_str(), "\x3f"s + std::string(63, 'x') + "\3com\0"s},
      {label64.c_str(), "<null>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encoded(c.dotted), c.labels) << (c.dotted ? c.dotted : "(null)");

  // 255 bytes in label form is the longest name; one more is refused.
  std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                        std::string(61, 'd');
  // Four labels of 63, 63, 63 and 61 characters take 250 bytes, plus four length bytes and the
  // root byte makes 255. One more character makes 256, and the string form then comes back empty.
  EXPECT_EQ(EncodeDnsNameString(longest.c_str()).size(), 255u);
  EXPECT_TRUE(EncodeDnsNameString((longest + "d").c_str()).empty());
}

TEST(DnsName, DecodeReversesEncode) {
  for (const char* name : {"example.com", "a.b.c.d", "mx-1.mail.example.org"}) {
    char* labels = EncodeDnsName(name);
    ASSERT_NE(labels, nullptr);
    char* text = DecodeDnsName(reinterpret_cast<unsigned char*>(labels));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, name);
    std::free(labels);
    std::free(text);
  }
  // A lone root byte has no text form here, so decoding it gives null rather than an empty string.
  EXPECT_EQ(DecodeDnsName(reinterpret_cast<const unsigned char*>("\0")), nullptr);
}

TEST(DnsQuery, GoldenBytes) {
  // The expected bytes begin with a two-byte length prefix of 29: the 12-byte header, 13 bytes of
  // "example.com" in label form, and 4 bytes of type and class.
  std::vector<uint8_t> query = BuildDnsQuery(EncodeDnsNameString("example.com"), kDnsTypeMX);
  std::string expected = "\x00\x1d"          // length 29
                         "\x12\x34"          // id
                         "\x01\x00"          // recursion desired
                         "\x00\x01"          // one question
                         "\x00\x00\x00\x00\x00\x00"
                         "\x07" "example" "\x03" "com" "\x00"
                         "\x00\x0f"          // MX
                         "\x00\x01"s;        // class IN
  EXPECT_EQ(std::string(query.begin(), query.end()), expected);
  // An empty label string and a name of only the root byte are both refused, and an empty vector
  // means that no query was built.
  EXPECT_TRUE(BuildDnsQuery("", kDnsTypeMX).empty());
  EXPECT_TRUE(BuildDnsQuery("\0"s, kDnsTypeMX).empty());
}

// Level 0 is the name alone. Level k appends the suffix without its first k-1 labels, so a
// three-label suffix allows levels 0 through 3 only.
TEST(DnsSuffix, ComposeLevels) {
  DNSSuffix suffix;
  ASSERT_TRUE(suffix.Assign("mail.corp.example"));
  EXPECT_EQ(suffix.LabelCount(), 3);
  std::string name = EncodeDnsNameString("host");
  std::string out;
  const char* expected[] = {"host", "host.mail.corp.example", "host.corp.example", "host.example"};
  for (int level = 0; level <= 3; ++level) {
    ASSERT_TRUE(suffix.Compose(out, name, level)) << level;
    EXPECT_EQ(out, EncodeDnsNameString(expected[level])) << level;
  }
  EXPECT_FALSE(suffix.Compose(out, name, 4));
  EXPECT_FALSE(suffix.Compose(out, name, -1));
  // A composition that would exceed 255 bytes is skipped.
  std::string big = EncodeDnsNameString((std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                         std::string(63, 'c') + "." + std::string(61, 'd')).c_str());
  // The big name is already 255 bytes. Level 0 leaves it unchanged, while level 1 would add
  // "mail.corp.example" and exceed the limit.
  EXPECT_TRUE(suffix.Compose(out, big, 0));
  EXPECT_FALSE(suffix.Compose(out, big, 1));
}

// A header is 12 bytes, so 11 bytes must be refused before any field is read. The counts that
// follow are the big-endian 16-bit words the DNS header defines.
TEST(DnsHeader, ShortMessageIsRefused) {
  DnsHeader header;
  std::string eleven(11, '\0');
  EXPECT_FALSE(ParseDnsHeader(Bytes(eleven), eleven.size(), header));
  std::string twelve = "\x12\x34\x81\x83\x00\x01\x00\x02\x00\x03\x00\x04"s;
  ASSERT_TRUE(ParseDnsHeader(Bytes(twelve), twelve.size(), header));
  EXPECT_EQ(header.id, 0x1234);
  EXPECT_TRUE(header.IsResponse());
  EXPECT_EQ(header.ResponseCode(), 3u);
  EXPECT_EQ(header.answers, 2);
  EXPECT_EQ(header.authorities, 3);
  EXPECT_EQ(header.additionals, 4);
}

TEST(DnsName, CompressionPointersAndLoops) {
  // Header, then "example.com" at 12, then "mx.<pointer to 12>" at 25.
  std::string m = std::string(12, '\0') + "\7example\3com\0"s + "\2mx\xc0\x0c"s;
  std::string text;
  size_t pos = 25;
  // The name starts with the "mx" label and then jumps to offset 12. Afterwards pos stands after
  // the two pointer bytes, not after the name the pointer leads to.
  ASSERT_TRUE(ReadDnsName(Bytes(m), m.size(), pos, text));
  EXPECT_EQ(text, "mx.example.com");
  EXPECT_EQ(pos, m.size());  // resumes after the pointer's two bytes

  struct {
    std::string message;
    size_t start;
    const char* what;
  } bad[] = {
      {std::string(12, '\0') + "\xc0\x0c"s, 12, "pointer to itself"},
      {std::string(12, '\0') + "\xc0\x0e\xc0\x0c"s, 12, "two pointers in a loop"},
      {std::string(12, '\0') + "\2mx\xc0\x0c"s, 12, "label then pointer back to itself"},
      {std::string(12, '\0') + "\xc0\x40"s, 12, "pointer past the end"},
      {std::string(12, '\0') + "\xc0"s, 12, "pointer cut in half"},
      {std::string(12, '\0') + "\7exam"s, 12, "label past the end"},
      {std::string(12, '\0') + "\x45xxxx"s, 12, "reserved label kind"},
      {std::string(12, '\0') + "\0"s, 12, "the root name"},
  };
  // Each case starts at offset 12 and must fail without reading past the message's length, whether
  // the fault is a loop, a bound or a label kind.
  for (const auto& c : bad) {
    size_t p = c.start;
    EXPECT_FALSE(ReadDnsName(Bytes(c.message), c.message.size(), p, text)) << c.what;
  }

  // More than 255 characters is refused, also when the name is assembled through a pointer.
  std::string label = "\x3f" + std::string(63, 'z');
  // From offset 12: labels of 63 and 63 and then "a", which is 129 characters spelled out in 131
  // bytes.
  std::string chain = std::string(12, '\0') + label + label + "\1a\0"s;  // 129 characters at 12
  chain += label + label + "\xc0\x0c"s;                                   // 128 more, then those
  // Offset 12 + 131 = 143 starts the second name: 63 + 1 + 63 + 1 = 128 characters, then the
  // pointer adds the first name's 129, making 257.
  size_t p = 12 + 2 * 64 + 3;
  EXPECT_FALSE(ReadDnsName(Bytes(chain), chain.size(), p, text));
}

// Records come back in answer order with every type kept. Records that are not MX hold
// kMXNoPreference, and a CNAME keeps its target.
TEST(DnsRecords, ParseComposedAnswer) {
  FakeDnsServer::Reply reply;
  reply.answers = {{"example.com", 15, 300, 20, "MX2.Example.com", ""},
                   {"example.com", 15, 300, 10, "mx1.example.com", ""},
                   {"mx1.example.com", 1, 60, 0, "", "192.0.2.7"},
                   {"alias.example.com", 5, 60, 0, "example.com", ""}};
  std::string m = FakeDnsServer::Compose(0x1234, "example.com", 15, reply);
  DnsHeader header;
  ASSERT_TRUE(ParseDnsHeader(Bytes(m), m.size(), header));
  size_t pos = kDnsHeaderSize;
  ASSERT_TRUE(SkipDnsQuestions(Bytes(m), m.size(), pos, header.questions));
  std::vector<MXHost> records;
  ASSERT_TRUE(ParseDnsRecords(Bytes(m), m.size(), pos, header.answers, records));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].owner, "example.com");
  EXPECT_EQ(records[0].type, 15);
  EXPECT_EQ(records[0].ttl, 300u);
  EXPECT_EQ(records[0].preference, 20);
  EXPECT_EQ(records[0].target, "MX2.Example.com");
  EXPECT_EQ(records[2].address, inet_addr("192.0.2.7"));
  EXPECT_EQ(records[2].preference, kMXNoPreference);
  EXPECT_EQ(records[3].target, "example.com");

  // Only the MX records remain, sorted by preference, with their targets lower-cased.
  SelectMailHosts(records);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "mx1.example.com");
  EXPECT_EQ(records[1].target, "mx2.example.com");
}

TEST(DnsRecords, EveryTruncationFailsCleanly) {
  FakeDnsServer::Reply reply;
  reply.answers = {{"example.com", 15, 300, 10, "mx1.example.com", ""},
                   {"example.com", 15, 300, 20, "mx2.example.com", ""},
                   {"mx1.example.com", 1, 60, 0, "", "192.0.2.7"}};
  std::string m = FakeDnsServer::Compose(0x1234, "example.com", 15, reply);
  // Offset 29 is 12 header bytes, 13 bytes of the question name and 4 of type and class. Every
  // shorter length from there on must fail for all three announced records.
  size_t answersStart = 12 + 13 + 4;
  for (size_t cut = answersStart; cut < m.size(); ++cut) {
    size_t pos = answersStart;
    std::vector<MXHost> records;
    EXPECT_FALSE(ParseDnsRecords(Bytes(m), cut, pos, 3, records)) << "cut at " << cut;
  }
}

// The header, a pointer owner, type 15, class, TTL and a data length of 3 that covers the
// preference and only one byte of the four-byte exchange.
TEST(DnsRecords, ExchangeMustLieInsideItsRecordData) {
  // An MX whose data length says 3 but whose exchange runs on into the next bytes.
  std::string m = std::string(12, '\0') + "\xc0\x0c"s + "\x00\x0f\x00\x01\x00\x00\x00\x3c\x00\x03"s +
                  "\x00\x0a"s + "\2mx\0"s;
  size_t pos = 12;
  std::vector<MXHost> records;
  EXPECT_FALSE(ParseDnsRecords(Bytes(m), m.size(), pos, 1, records));
}

// A preference of 0 with an empty exchange is read as a null MX, marked by rootExchange.
TEST(DnsRecords, NullMXHasNoTarget) {
  FakeDnsServer::Reply reply;
  reply.answers = {{"example.com", 15, 300, 0, "", ""}};
  std::string m = FakeDnsServer::Compose(0x1234, "example.com", 15, reply);
  size_t pos = 12;
  ASSERT_TRUE(SkipDnsQuestions(Bytes(m), m.size(), pos, 1));
  std::vector<MXHost> records;
  ASSERT_TRUE(ParseDnsRecords(Bytes(m), m.size(), pos, 1, records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "");
  EXPECT_EQ(records[0].preference, 0);
  EXPECT_TRUE(records[0].rootExchange);
  // Kept by the selection, still marked: a domain that accepts no mail.
  SelectMailHosts(records);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].rootExchange);
}

// The A and CNAME records are dropped. The MX without a preference sorts after numbered ones and
// is lower-cased. The target with a space is kept, but with its target cleared.
TEST(DnsRecords, SelectMailHostsKeepsOnlyCleanMX) {
  std::vector<MXHost> records(5);
  records[0] = {"d", 15, 1, "Third.Example", kMXNoAddress, kMXNoPreference};
  records[1] = {"d", 1, 1, "", 0x0100007f, kMXNoPreference};
  records[2] = {"d", 15, 1, "bad host.example", kMXNoAddress, 5};
  records[3] = {"d", 15, 1, "first.example", kMXNoAddress, 1};
  records[4] = {"d", 5, 1, "cname.example", kMXNoAddress, kMXNoPreference};
  SelectMailHosts(records);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].target, "first.example");
  EXPECT_EQ(records[1].target, "");  // a byte outside 33..126: no target
  EXPECT_FALSE(records[1].rootExchange);  // but no null MX either
  EXPECT_EQ(records[2].target, "third.example");
}

TEST(DnsRecords, HostsOfEqualPreferenceComeInTheOrderPicked) {
  struct Case {
    const char* name;
    std::vector<uint32_t> picks;  // the pick's answers in turn
    std::string order;
  };
  const std::vector<Case> cases = {
      {"always the first left", {0, 0, 0}, "abcdef"},
      {"always the last left", {2, 1, 1}, "cabedf"},
      {"mixed", {1, 0, 1}, "bacedf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As the answer lists them: preferences 20, 10, 30, 10, 20, 10.
    std::vector<MXHost> records = {{"d", 15, 1, "d", kMXNoAddress, 20}, {"d", 15, 1, "a", kMXNoAddress, 10},
                                   {"d", 15, 1, "f", kMXNoAddress, 30}, {"d", 15, 1, "b", kMXNoAddress, 10},
                                   {"d", 15, 1, "e", kMXNoAddress, 20}, {"d", 15, 1, "c", kMXNoAddress, 10}};
    std::vector<uint32_t> asked;
    size_t next = 0;
    // The callback is given the number of hosts of one preference still unplaced, and the host at
    // the returned index takes the next place by swapping. With picks 2, 1 the group a, b, c
    // yields c, leaving b, a, then a, then b. Once the picks run out, 0 is returned.
    SelectMailHosts(records, [&](uint32_t n) {
      asked.push_back(n);
      return next < c.picks.size() ? c.picks[next++] : 0;
    });
    std::string order;
    for (const MXHost& r : records) order += r.target;
    EXPECT_EQ(order, c.order);
    // One pick for each place but the last of a preference: three hosts of 10, two of 20.
    EXPECT_EQ(asked, (std::vector<uint32_t>{3, 2, 2}));
  }
  // Without a pick, the system's random numbers choose: the preferences still rise.
  std::vector<MXHost> records(8);
  // Eight hosts alternate preferences 20 and 10, so after the random order within each preference
  // the first four must be the 10s.
  for (size_t i = 0; i < records.size(); ++i)
    records[i] = {"d", 15, 1, std::string(1, char('a' + i)), kMXNoAddress, uint16_t(i % 2 ? 10 : 20)};
  SelectMailHosts(records);
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].preference, i < 4 ? 10 : 20);
}

// One question is the name plus four bytes of type and class. Cutting one byte or asking for a
// second question must fail.
TEST(DnsQuestions, SkipStopsAtTheEnd) {
  std::string m = std::string(12, '\0') + "\7example\3com\0\0\x0f\0\x01"s;
  size_t pos = 12;
  EXPECT_TRUE(SkipDnsQuestions(Bytes(m), m.size(), pos, 1));
  EXPECT_EQ(pos, m.size());
  pos = 12;
  EXPECT_FALSE(SkipDnsQuestions(Bytes(m), m.size() - 1, pos, 1));
  pos = 12;
  EXPECT_FALSE(SkipDnsQuestions(Bytes(m), m.size(), pos, 2));
}
