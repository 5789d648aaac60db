// IP filter lists: Add/Check tables, the registry form and the administration-link form (golden
// bytes over a socketpair), the listener address records and the address block queue.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "MD5.h"
#include "Ostrel/shared/IPFilterList.h"
#include "SocketObject.h"
#include "SystemInfo.h"
#include "support/TempRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Tests for IP filter lists and the address records kept beside them. A and R turn dotted strings
// into host-order numbers and ranges, and table tests check Add's return value and the resulting
// order, then Check and Contains against the exclude flag. The registry and link tests write
// through Save and Send and read back through Load and Receive, comparing against golden bytes.
// The last tests cover listener port overlap, virtual host conflicts, and the block queue. The
// block queue runs on a clock read from the global g_now, so each of its tests sets g_now before
// building a queue.
uint32_t A(const char* dotted) { return ntohl(inet_addr(dotted)); }
IPRange R(const char* from, const char* to) {
  IPRange r;
  r.Set(A(from), A(to));
  return r;
}

// ---- Add ----

struct AddStep {
  IPRange range;
  // What Add is expected to return: false when an existing range already covers the one offered.
  bool added;
};
struct AddCase {
  const char* name;
  std::vector<AddStep> steps;
  // The list keeps ranges by descending first address, so this is the order expected from
  // Ranges().
  std::vector<IPRange> result;  // list order afterwards
};

// Ascending input r10, r20, r30 ends as r30, r20, r10. A range inside or equal to a stored one is
// refused. A range with the same first address and a larger span widens the stored entry in place.
// A range that only overlaps is added as its own entry.
TEST(IPFilterList, AddTable) {
  const IPRange r10 = R("10.0.0.0", "10.255.255.255");
  const IPRange r20 = R("20.0.0.0", "20.0.0.255");
  const IPRange r30 = R("30.0.0.0", "30.0.0.0");
  const std::vector<AddCase> cases = {
      {"ascending input ends descending", {{r10, true}, {r20, true}, {r30, true}}, {r30, r20, r10}},
      {"descending input stays", {{r30, true}, {r20, true}, {r10, true}}, {r30, r20, r10}},
      {"middle goes between", {{r30, true}, {r10, true}, {r20, true}}, {r30, r20, r10}},
      {"inside an existing range", {{r10, true}, {R("10.1.0.0", "10.1.255.255"), false}}, {r10}},
      {"same range again", {{r20, true}, {r20, false}}, {r20}},
      {"same first, smaller span", {{r10, true}, {R("10.0.0.0", "10.0.0.9"), false}}, {r10}},
      {"same first, larger span widens",
       {{r20, true}, {R("20.0.0.0", "20.0.3.255"), true}},
       {R("20.0.0.0", "20.0.3.255")}},
      {"overlap on the right is kept beside",
       {{r10, true}, {R("10.128.0.0", "11.0.0.255"), true}},
       {R("10.128.0.0", "11.0.0.255"), r10}},
      {"single address inside", {{r30, true}, {R("30.0.0.0", "30.0.0.0"), false}}, {r30}},
      {"range ending at the top of the space",
       {{R("255.255.255.0", "255.255.255.255"), true}, {R("255.255.255.255", "255.255.255.255"), false}},
       {R("255.255.255.0", "255.255.255.255")}},
  };
  // Each case builds a fresh list so the steps of one case cannot affect the next.
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.name);
    IPFilterList list;
    for (size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(list.Add(c.steps[i].range), c.steps[i].added) << "step " << i;
    EXPECT_EQ(list.Ranges(), c.result);
  }
}

TEST(IPFilterList, AddWalksListsInArrivalOrder) {
  // A list loaded from elsewhere may be in any order; Add still finds the covering range
  // after the insertion place.
  IPFilterList list;
  ASSERT_TRUE(list.Add(R("50.0.0.0", "50.0.0.10")));
  ASSERT_TRUE(list.Add(R("40.0.0.0", "40.0.0.10")));
  EXPECT_FALSE(list.Add(R("40.0.0.5", "40.0.0.6")));
  EXPECT_TRUE(list.Add(R("45.0.0.0", "45.0.0.0")));
  EXPECT_EQ(list.Ranges(), (std::vector<IPRange>{R("50.0.0.0", "50.0.0.10"), R("45.0.0.0", "45.0.0.0"),
                                                  R("40.0.0.0", "40.0.0.10")}));
}

TEST(IPFilterList, RemoveAndGetRespectTheEnd) {
  IPFilterList list;
  list.Add(R("1.0.0.0", "1.0.0.1"));
  list.Add(R("2.0.0.0", "2.0.0.1"));
  IPRange out;
  EXPECT_FALSE(list.GetAt(2, out));
  EXPECT_FALSE(list.RemoveAt(2));
  ASSERT_TRUE(list.RemoveAt(0));
  ASSERT_TRUE(list.GetAt(0, out));
  EXPECT_EQ(out, R("1.0.0.0", "1.0.0.1"));
  EXPECT_EQ(list.Count(), 1u);
}

// ---- Check ----

TEST(IPFilterList, DefaultIntranetListHoldsPrivateAddresses) {
  IPFilterList list;
  list.Add(R("10.0.0.0", "10.255.255.255"));
  list.Add(R("127.0.0.0", "127.255.255.255"));
  list.Add(R("172.16.0.0", "172.31.255.255"));
  list.Add(R("192.168.0.0", "192.168.255.255"));
  for (const char* in : {"10.1.2.3", "172.20.0.1", "192.168.1.1", "127.5.5.5", "10.0.0.0", "172.31.255.255"})
    EXPECT_TRUE(list.Contains(A(in))) << in;
  for (const char* out : {"9.255.255.255", "11.0.0.0", "172.32.0.0", "192.169.0.0", "8.8.8.8"})
    EXPECT_FALSE(list.Contains(A(out))) << out;
}

TEST(IPFilterList, CheckTable) {
  struct Case {
    bool exclude;
    const char* address;
    bool admitted;
  };
  const Case cases[] = {
      {true, "192.0.2.5", false},  {true, "192.0.2.200", true},  {true, "8.8.8.8", true},
      {false, "192.0.2.5", true},  {false, "192.0.2.200", false}, {false, "8.8.8.8", false},
      {true, "127.0.0.1", true},   {false, "127.0.0.1", true},   {false, "127.200.1.1", true},
      {false, "128.0.0.1", false},
  };
  for (const Case& c : cases) {
    IPFilterList list;
    list.Add(R("192.0.2.0", "192.0.2.99"));
    // The flag is set after Add, so Add does not depend on it.
    list.SetExclude(c.exclude);
    EXPECT_EQ(list.Check(A(c.address)), c.admitted) << c.address << " exclude " << c.exclude;
  }
  // A loopback range in an exclude list does not shut the machine itself out.
  IPFilterList loop;
  loop.Add(R("127.0.0.0", "127.255.255.255"));
  EXPECT_TRUE(loop.Check(A("127.0.0.1")));
  // An empty list with exclude 1 admits everybody, with exclude 0 nobody but loopback.
  IPFilterList empty;
  // A new list has exclude true (Reset below restores the same), so an empty list refuses no one.
  EXPECT_TRUE(empty.Check(A("203.0.113.9")));
  empty.SetExclude(false);
  EXPECT_FALSE(empty.Check(A("203.0.113.9")));
}

TEST(IPFilterList, RangeEndIsComputedWithoutWrapping) {
  // first + span past 2^32: on 32 bits this would wrap to a tiny end and hold nothing above first.
  IPFilterList list;
  ASSERT_TRUE(list.Add(IPRange{0xFFFFFF00u, 0x200u}));
  // 0xFFFFFFFF is contained because the end is taken past the 32-bit top instead of being cut.
  EXPECT_TRUE(list.Contains(0xFFFFFFFFu));
  EXPECT_TRUE(list.Contains(0xFFFFFF00u));
  // An address low in the space stays outside, so the range does not continue at 0.
  EXPECT_FALSE(list.Contains(0x00000050u));
  // Refused as covered: it starts inside the first range, whose end reaches past the top of the
  // space.
  EXPECT_FALSE(list.Add(IPRange{0xFFFFFFF0u, 0x10u}));
}

TEST(IPFilterList, AssignCopiesRangesAndFlag) {
  IPFilterList a;
  a.Add(R("1.2.3.4", "1.2.3.8"));
  a.SetExclude(false);
  IPFilterList b;
  b.Add(R("9.9.9.9", "9.9.9.9"));
  b = a;
  EXPECT_EQ(b.Ranges(), a.Ranges());
  EXPECT_FALSE(b.Exclude());
  b.Reset();
  EXPECT_EQ(b.Count(), 0u);
  EXPECT_TRUE(b.Exclude());
  EXPECT_EQ(a.Count(), 1u);
}

TEST(IPFilterList, ChecksRunWhileTheListIsReplaced) {
  // Listener threads check peers while the settings replace the list.
  IPFilterList live;
  live.Add(R("192.0.2.0", "192.0.2.255"));
  IPFilterList next;
  next.Add(R("192.0.2.0", "192.0.2.255"));
  next.Add(R("198.51.100.0", "198.51.100.255"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (live.Check(A("192.0.2.7"))) ++wrong;  // refused by both lists
        // The result is ignored; the call only adds concurrent reads.
        live.Contains(A("198.51.100.1"));
      }
    });
  for (int i = 0; i < 2000; ++i) {
    // Odd rounds copy-assign from next and even rounds move-assign from a temporary, so both
    // assignment paths race with the readers.
    live = (i % 2) ? next : IPFilterList(next);
    live.Add(R("203.0.113.0", "203.0.113.0"));
    live.RemoveAt(0);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- registry form ----

class FilterRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp stops the test before its body runs.
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3\\vhTest", key_.out()), REG_OK);
  }
  TempRoot root_;
  // Members are destroyed in reverse order, so key_ is released before root_.
  RegKeyHolder key_;
};

TEST_F(FilterRegistryTest, SaveWritesLittleEndianRecordsAndExcludeDword) {
  IPFilterList list;
  list.Add(R("10.0.0.0", "10.255.255.255"));
  list.Add(R("192.168.0.0", "192.168.255.255"));
  list.SetExclude(false);
  // Save writes the ranges under the given name and the flag under that name plus "Exclude".
  // Records follow list order, which is why the 192.168 range comes first in the golden bytes.
  ASSERT_EQ(list.Save(key_.get(), "ClassAFilter"), 0);

  std::vector<uint8_t> data;
  uint32_t type = 0;
  ASSERT_EQ(RegQueryValue(key_.get(), "ClassAFilter", &type, data), REG_OK);
  EXPECT_EQ(type, uint32_t{REG_BINARY});
  const Bytes golden = {0x00, 0x00, 0xA8, 0xC0, 0xFF, 0xFF, 0x00, 0x00,   // 192.168.0.0 + 65535
                        0x00, 0x00, 0x00, 0x0A, 0xFF, 0xFF, 0xFF, 0x00};  // 10.0.0.0 + 16777215
  EXPECT_EQ(data, golden);
  ASSERT_EQ(RegQueryValue(key_.get(), "ClassAFilterExclude", &type, data), REG_OK);
  EXPECT_EQ(type, uint32_t{REG_DWORD});
  // Exclude false is stored as a four-byte zero.
  EXPECT_EQ(data, (Bytes{0, 0, 0, 0}));

  IPFilterList back;
  // Load restores the same order and the flag from the Exclude value.
  ASSERT_EQ(back.Load(key_.get(), "ClassAFilter"), 0);
  EXPECT_EQ(back.Ranges(), list.Ranges());
  EXPECT_FALSE(back.Exclude());
}

TEST_F(FilterRegistryTest, EmptyListWritesEmptyValue) {
  IPFilterList list;
  ASSERT_EQ(list.Save(key_.get(), "POP3Filter"), 0);
  // data starts non-empty, so an empty result shows the query really overwrote it.
  std::vector<uint8_t> data{1};
  ASSERT_EQ(RegQueryValue(key_.get(), "POP3Filter", nullptr, data), REG_OK);
  EXPECT_TRUE(data.empty());
  IPFilterList back;
  back.Add(R("1.1.1.1", "1.1.1.1"));
  // Loading an empty value drops the range added beforehand and leaves exclude true.
  ASSERT_EQ(back.Load(key_.get(), "POP3Filter"), 0);
  EXPECT_EQ(back.Count(), 0u);
  EXPECT_TRUE(back.Exclude());
}

// Load takes records in stored order without sorting them, and it clears the list first: the false
// flag set before the load does not survive.
TEST_F(FilterRegistryTest, LoadTakesWholeRecordsAndKeepsArrivalOrder) {
  // 16 bytes: two ranges (ascending, as stored).
  Bytes value = {0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                 0x00, 0x00, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x00};
  ASSERT_EQ(RegSetValue(key_.get(), "ClassDFilter", REG_BINARY, value.data(), value.size()), REG_OK);
  IPFilterList list;
  list.SetExclude(false);
  ASSERT_EQ(list.Load(key_.get(), "ClassDFilter"), 0);
  EXPECT_EQ(list.Ranges(), (std::vector<IPRange>{IPRange{0x01000001u, 0}, IPRange{0x02000000u, 10}}));
  // No "Exclude" value: the cleared list's flag (1) stands.
  EXPECT_TRUE(list.Exclude());

  // Four stray bytes more: no range of it is taken, the list stays as it was, and the value is named.
  value.insert(value.end(), {0xEE, 0xEE, 0xEE, 0xEE});
  ASSERT_EQ(RegSetValue(key_.get(), "ClassDFilter", REG_BINARY, value.data(), value.size()), REG_OK);
  IPFilterList kept;
  kept.Add(R("5.5.5.5", "5.5.5.6"));
  std::vector<std::pair<std::string, std::string>> unread;
  // 20 bytes are two whole records and four stray bytes. Load returns -1, keeps the range the list
  // already held, and reports the value name with the reason in unread.
  EXPECT_EQ(kept.Load(key_.get(), "ClassDFilter", &unread), -1);
  EXPECT_EQ(kept.Count(), 1u);
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0].first, "ClassDFilter");
  EXPECT_EQ(unread[0].second, "holds 20 bytes, not a whole number of 8-byte ranges");
}

TEST_F(FilterRegistryTest, MissingValueLeavesListAlone) {
  IPFilterList list;
  list.Add(R("5.5.5.5", "5.5.5.6"));
  list.SetExclude(false);
  uint32_t one = 1;
  ASSERT_EQ(RegSetValue(key_.get(), "ClassBFilterExclude", REG_DWORD, &one, 4), REG_OK);
  // A missing filter value makes Load return 1 and change nothing, not even the flag, though a
  // ClassBFilterExclude value exists.
  EXPECT_EQ(list.Load(key_.get(), "ClassBFilter"), 1);
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_FALSE(list.Exclude());
}

TEST(IPFilterList, ExcludeValueName) {
  EXPECT_EQ(IPFilterList::ExcludeValueName("POP3Filter"), "POP3FilterExclude");
}

// ---- link form ----

// A SocketObject on one end of a socketpair, the raw other end for the test.
struct LinkPair {
  // Without a socketpair the test cannot run, so construction aborts.
  LinkPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    socket = new SocketObject();
    socket->SetTimeout(5000);
    if (socket->Attach(fds[0], 0x7F000001) != 0) std::abort();
    peer = fds[1];
  }
  ~LinkPair() {
    // ClosePeer sets peer to -1, so the destructor closes only an end still open.
    if (peer >= 0) close(peer);
    socket->Release();
  }
  // Flushes the socket's output, then reads without blocking whatever has arrived, up to 64 KiB.
  // Nothing read or an error gives an empty vector.
  Bytes Drain() {
    EXPECT_GE(socket->Flush(), 0);
    Bytes out(65536);
    ssize_t n = recv(peer, out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  }
  void Feed(const Bytes& b) { ASSERT_EQ(write(peer, b.data(), b.size()), ssize_t(b.size())); }
  void ClosePeer() {
    close(peer);
    peer = -1;
  }
  SocketObject* socket;
  int peer;
};

// Link form, big-endian: one flag byte, a four-byte count, then eight-byte records of first
// address and span in list order.
const Bytes kGoldenLink = {0x00,                    // exclude flag
                           0x00, 0x00, 0x00, 0x02,  // count
                           0xC0, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0xFF,   // 192.0.2.0 + 255
                           0x0A, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};  // 10.0.0.1 + 0

TEST(IPFilterLink, SendWritesGoldenBytes) {
  IPFilterList list;
  list.Add(R("10.0.0.1", "10.0.0.1"));
  list.Add(R("192.0.2.0", "192.0.2.255"));
  list.SetExclude(false);
  LinkPair pair;
  ASSERT_EQ(list.Send(pair.socket), 0);
  EXPECT_EQ(pair.Drain(), kGoldenLink);
}

TEST(IPFilterLink, ReceiveReadsGoldenBytes) {
  LinkPair pair;
  pair.Feed(kGoldenLink);
  IPFilterList list;
  list.Add(R("7.7.7.7", "7.7.7.7"));
  ASSERT_EQ(list.Receive(pair.socket), 0);
  EXPECT_FALSE(list.Exclude());
  EXPECT_EQ(list.Ranges(), (std::vector<IPRange>{R("192.0.2.0", "192.0.2.255"), R("10.0.0.1", "10.0.0.1")}));
}

TEST(IPFilterLink, RoundTripThroughTheWire) {
  IPFilterList list;
  // Starts are 0x100 apart and each span is 0x0F, so no range covers another and all 300 are
  // added. The 2405 bytes sent fit in one Drain.
  for (uint32_t i = 0; i < 300; ++i) list.Add(IPRange{0x0B000000u + i * 0x100u, 0x0Fu});
  LinkPair pair;
  ASSERT_EQ(list.Send(pair.socket), 0);
  pair.Feed(pair.Drain());  // echo: what was sent comes back
  IPFilterList back;
  back.SetExclude(false);
  ASSERT_EQ(back.Receive(pair.socket), 0);
  EXPECT_EQ(back.Ranges(), list.Ranges());
  // The received flag byte (exclude true) replaces the false set before.
  EXPECT_TRUE(back.Exclude());
}

TEST(IPFilterLink, ShortStreamKeepsWhatArrived) {
  LinkPair pair;
  // Announces four billion ranges, sends one and a half, then hangs up.
  pair.Feed({0x01, 0xFF, 0xFF, 0xFF, 0xF0});
  IPFilterList capped;
  // A count above the cap of 1048576 is refused before any record is read.
  EXPECT_EQ(capped.Receive(pair.socket), -1);  // above the cap: nothing is read
  EXPECT_EQ(capped.Count(), 0u);

  LinkPair second;
  second.Feed({0x01, 0x00, 0x10, 0x00, 0x00,                          // 1048576 ranges, at the cap
               0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x05,        // one whole range
               0x09, 0x09});                                          // and a piece
  second.ClosePeer();
  IPFilterList list;
  // A count at the cap is accepted. The whole record that arrived is kept, the two-byte piece is
  // dropped, and the early close gives -1.
  EXPECT_EQ(list.Receive(second.socket), -1);
  EXPECT_EQ(list.Ranges(), (std::vector<IPRange>{IPRange{0x01020304u, 5}}));
}

// ---- listener address records ----

TEST(IPPair, OverlapsTable) {
  struct Case {
    IP_Pair a, b;
    bool overlap;
  };
  auto P = [](uint32_t addr, uint16_t smtp, uint16_t pop3, uint16_t admin) {
    IP_Pair p;
    p.address = addr;
    p.smtpPort = smtp;
    p.pop3Port = pop3;
    p.adminPort = admin;
    return p;
  };
  // Records overlap only on the same address, and SMTP and POP3 ports are compared across both
  // fields while the administration port is ignored. Each case is checked both ways to show the
  // test is symmetric.
  const Case cases[] = {
      {P(1, 25, 110, 2417), P(1, 25, 111, 2418), true},   // same SMTP port
      {P(1, 25, 110, 2417), P(1, 26, 110, 2418), true},   // same POP3 port
      {P(1, 25, 110, 2417), P(1, 110, 26, 2418), true},   // SMTP of one is POP3 of the other
      {P(1, 26, 25, 2417), P(1, 25, 27, 2418), true},     // and the other way round
      {P(1, 25, 110, 2417), P(2, 25, 110, 2417), false},  // other address
      {P(1, 25, 110, 2417), P(1, 26, 111, 2417), false},  // administration port not compared
      {P(1, 0, 0xFFFF, 0), P(1, 0, 5, 0), true},          // 0 and 0xFFFF compare as numbers
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Overlaps(c.b), c.overlap) << c.a.smtpPort << "/" << c.a.pop3Port;
    EXPECT_EQ(c.b.Overlaps(c.a), c.overlap);
  }
}

TEST(VHostInfo, ConflictsAndNameHash) {
  VHostInfo a, b;
  a.SetName("Default");
  uint8_t digest[16];
  Md5OfText("Default", digest);
  // nameHash holds the MD5 digest of the name that was set.
  EXPECT_EQ(0, memcmp(a.nameHash, digest, 16));
  a.domainName = "example.org";
  a.mailPath = "/srv/mail/a/";
  b.domainName = "example.net";
  b.mailPath = "/srv/mail/b/";
  EXPECT_FALSE(a.Conflicts(b));
  b.mailPath = "/SRV/mail/A/";
  // Mail paths are compared without regard to case, so "/SRV/mail/A/" clashes with "/srv/mail/a/".
  EXPECT_TRUE(a.Conflicts(b));
  b.mailPath = "/srv/mail/b/";
  b.domainName = "EXAMPLE.org";
  EXPECT_TRUE(a.Conflicts(b));
  b.domainName = "example.net";
  IP_Pair pa, pb;
  pa.address = pb.address = 0x7F000001;
  pa.smtpPort = 2525;
  pb.pop3Port = 2525;
  pb.smtpPort = 2526;
  a.addresses = {pa};
  b.addresses = {pb};
  // Same address and pa's SMTP 2525 equals pb's POP3 2525, so the hosts conflict through their
  // listener records.
  EXPECT_TRUE(a.Conflicts(b));
}

// ---- block queue ----

int64_t g_now = 1000;
// The queue reads time only through this function, so tests move time by setting g_now.
int64_t FakeNow() { return g_now; }

TEST(IPBlockerQueue, BlocksExpireAndStaySorted) {
  g_now = 1000;
  SmartRef<IPBlockerQueue> queue(new IPBlockerQueue(FakeNow));
  // Block(address, seconds) sets the expiry to now plus seconds, so 20 expires at 1060, 10 at 1030
  // and 30 at 1090.
  queue->Block(20, 60);
  queue->Block(10, 30);
  queue->Block(30, 90);
  uint32_t index = 99;
  ASSERT_TRUE(queue->Find(10, index));
  EXPECT_EQ(index, 0u);
  ASSERT_TRUE(queue->Find(20, index));
  EXPECT_EQ(index, 1u);
  EXPECT_FALSE(queue->Find(25, index));
  // On a miss, Find gives the place where the address would go in sorted order: 25 goes after 10
  // and 20, at index 2.
  EXPECT_EQ(index, 2u);
  EXPECT_TRUE(queue->IsBlocked(10));
  EXPECT_TRUE(queue->IsBlocked(20));
  EXPECT_FALSE(queue->IsBlocked(11));

  g_now = 1030;  // address 10 expires now
  EXPECT_FALSE(queue->IsBlocked(10));
  // An entry expires when now reaches its expiry. IsBlocked also dropped the expired entry, since
  // Count fell from 3 to 2.
  EXPECT_EQ(queue->Count(), 2u);
  // Renewal moves 20's expiry to 1130, so it is still blocked at 1100.
  queue->Block(20, 100);  // renewal
  g_now = 1100;
  EXPECT_TRUE(queue->IsBlocked(20));
  EXPECT_TRUE(queue->PurgeExpired());   // 30 expired at 1090
  // PurgeExpired returns true only when it removed something.
  EXPECT_FALSE(queue->PurgeExpired());
  EXPECT_EQ(queue->Count(), 1u);
}

TEST(IPBlockerQueue, FullQueueReusesExpiredPlaceOrGrowsByFive) {
  g_now = 0;
  SmartRef<IPBlockerQueue> queue(new IPBlockerQueue(FakeNow));
  EXPECT_EQ(queue->Capacity(), 1u);
  queue->Block(5, 10);
  // A full queue with nothing expired grows by five, so capacity goes from 1 to 6.
  queue->Block(6, 10);  // full, nothing expired: grows
  EXPECT_EQ(queue->Capacity(), 6u);
  for (uint32_t a = 7; a < 11; ++a) queue->Block(a, 10);
  EXPECT_EQ(queue->Count(), 6u);
  g_now = 10;  // everything expired
  // Every entry expired at 10. Address 5's place is reused and capacity stays 6, and 100 sorts
  // last among 6 to 10, at index 5.
  queue->Block(100, 10);  // full: the first expired entry gives its place
  EXPECT_EQ(queue->Capacity(), 6u);
  EXPECT_EQ(queue->Count(), 6u);
  uint32_t index;
  EXPECT_FALSE(queue->Find(5, index));
  EXPECT_TRUE(queue->Find(100, index));
  EXPECT_EQ(index, 5u);
  for (uint32_t a = 200; a < 250; ++a) queue->Block(a, 10);
  g_now = 20;
  // Purging repeats until a call removes nothing, and then Grow sets capacity to the remaining
  // count plus five.
  while (queue->PurgeExpired()) {
  }
  queue->Grow();
  EXPECT_EQ(queue->Capacity(), queue->Count() + 5);
}

}  // namespace
