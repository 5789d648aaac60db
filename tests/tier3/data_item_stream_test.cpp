// Record streaming on the administration link: golden bytes of items and lists in both directions
// and in every mode, every field type, lists broken off mid-item, oversized counts, input split
// into small pieces, and whole tables.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DataItemStream.h"
#include "SocketObject.h"
#include "support/AllTypesItem.h"
#include "support/PeopleTable.h"
#include "support/ScopedTempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A SocketObject on one end of a socketpair; the test plays the peer on the other end.
class Link {
 public:
  Link() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    sock = new SocketObject();
    sock->SetTimeout(5000);
    if (sock->Attach(fds[0], 0x7F000001) != 0) std::abort();
    peer = fds[1];
  }
  ~Link() {
    if (peer >= 0) close(peer);
    sock->Release();
  }
  // Everything the socket has sent (it must have flushed).
  Bytes Sent() {
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  void Feed(const Bytes& b) { ASSERT_EQ(ssize_t(b.size()), write(peer, b.data(), b.size())); }
  void ClosePeer() {
    close(peer);
    peer = -1;
  }
  SocketObject* sock;
  int peer;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Text(const std::string& s) {
  Bytes b(s.size() + 1);
  b[0] = static_cast<uint8_t>(s.size());
  std::memcpy(b.data() + 1, s.data(), s.size());
  return b;
}
Bytes Num(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// PersonItem on the link: NAME and AGE both ways, NOTE engine to console, FWD console to engine,
// the extra number engine to console.
TEST(DataItemStream, PersonItemGoldenBytesInBothDirections) {
  SmartRef<PersonItem> p(new PersonItem("ann", 30, "hi", "fw"));
  p->extra = 5;
  const Bytes fromEngine = Concat({Text("ann"), Num(30), Text("hi"), Num(5)});
  const Bytes fromConsole = Concat({Text("ann"), Num(30), Text("fw")});
  const Bytes allFields = Concat({Text("ann"), Num(30), Text("hi"), Text("fw"), Num(5)});
  struct Case {
    int32_t mode;
    const Bytes& bytes;
  } cases[] = {{DataItemStream::Engine, fromEngine},
               {DataItemStream::Console, fromConsole},
               {DataItemStream::AllFields, allFields}};
  for (const auto& c : cases) {
    Link link;
    DataItemStream out(link.sock, c.mode);
    ASSERT_EQ(0, out.WriteItem(p.Get(), true));
    EXPECT_EQ(c.bytes, link.Sent()) << c.mode;
  }
  // The console reads what the engine wrote; fields that do not travel keep their values.
  {
    Link link;
    link.Feed(fromEngine);
    DataItemStream in(link.sock, DataItemStream::Console);
    SmartRef<PersonItem> got(new PersonItem("old", 1, "old", "keep"));
    ASSERT_EQ(0, in.ReadItem(got.Get()));
    EXPECT_STREQ("ann", got->name);
    EXPECT_EQ(30, got->age);
    EXPECT_STREQ("hi", got->note);
    EXPECT_STREQ("keep", got->fwd);
    EXPECT_EQ(5, got->extra);
  }
  // The engine reads what the console wrote, and normalises the name as a stored one.
  {
    Link link;
    link.Feed(Concat({Text("ANN"), Num(0xFFFFFFFE), Text("fw")}));
    DataItemStream in(link.sock, DataItemStream::Engine);
    SmartRef<PersonItem> got(new PersonItem());
    ASSERT_EQ(0, in.ReadItem(got.Get()));
    EXPECT_STREQ("ann", got->name);
    EXPECT_EQ(-2, got->age);
    EXPECT_EQ(nullptr, got->note);
    EXPECT_STREQ("fw", got->fwd);
  }
}

TEST(DataItemStream, NullAndEmptyTextsBothArriveAsNull) {
  Link link;
  DataItemStream out(link.sock, DataItemStream::AllFields);
  SmartRef<PersonItem> p(new PersonItem(nullptr, 0, "", nullptr));
  ASSERT_EQ(0, out.WriteItem(p.Get(), true));
  Bytes sent = link.Sent();
  EXPECT_EQ(Concat({{0}, Num(0), {0}, {0}, Num(0)}), sent);
  link.Feed(sent);
  SmartRef<PersonItem> got(new PersonItem("x", 1, "y", "z"));
  ASSERT_EQ(0, out.ReadItem(got.Get()));
  EXPECT_EQ(nullptr, got->name);
  EXPECT_EQ(nullptr, got->note);
  EXPECT_EQ(nullptr, got->fwd);
}

TEST(DataItemStream, EveryFieldTypeHasItsEncoding) {
  SmartRef<AllTypes> item(new AllTypes());
  item->number = -1;
  item->text = strdup("abc");
  item->array = static_cast<uint16_t*>(malloc(3 * sizeof(uint16_t)));
  item->array[0] = 2;
  item->array[1] = 0x1234;
  item->array[2] = 0xABCD;
  item->secret = strdup("pw");
  item->block.Assign("never", 5);
  item->wide = static_cast<char16_t*>(malloc(3 * sizeof(char16_t)));
  item->wide[0] = u'a';
  item->wide[1] = u'\u00e9';
  item->wide[2] = 0;
  item->extra = 0x01020304;
  const Bytes golden = {0xFF, 0xFF, 0xFF, 0xFF, 3, 'a', 'b', 'c', 2, 0x34, 0x12, 0xCD, 0xAB,
                        2,    'p',  'w',  2,    'a', 0,  0xE9, 0, 1,    2,    3,    4};
  Link link;
  DataItemStream stream(link.sock, DataItemStream::AllFields);
  ASSERT_EQ(0, stream.WriteItem(item.Get(), true));
  EXPECT_EQ(golden, link.Sent());

  link.Feed(golden);
  SmartRef<AllTypes> back(new AllTypes());
  back->block.Assign("kept", 4);
  ASSERT_EQ(0, stream.ReadItem(back.Get()));
  EXPECT_EQ(-1, back->number);
  EXPECT_STREQ("abc", back->text);
  ASSERT_NE(nullptr, back->array);
  EXPECT_EQ(2, back->array[0]);
  EXPECT_EQ(0xABCD, back->array[2]);
  EXPECT_STREQ("pw", back->secret);
  EXPECT_EQ(4u, back->block.Length());  // blocks never travel
  EXPECT_EQ(std::u16string(u"a\u00e9"), std::u16string(back->wide));
  EXPECT_EQ(0x01020304, back->extra);

  // A null array goes as count 0 and comes back as an array holding only its count.
  free(item->array);
  item->array = nullptr;
  ASSERT_EQ(0, stream.WriteItem(item.Get(), true));
  Bytes sent = link.Sent();
  EXPECT_EQ(0, sent[8]);
  link.Feed(sent);
  ASSERT_EQ(0, stream.ReadItem(back.Get()));
  ASSERT_NE(nullptr, back->array);
  EXPECT_EQ(0, back->array[0]);
}

TEST(DataItemStream, ListsCountThenItems) {
  GenericDatabaseItemArray list;
  list.Append(new PersonItem("a", 1));
  list.Append(new PersonItem("b", 2));
  Link link;
  DataItemStream out(link.sock, DataItemStream::Console);
  ASSERT_EQ(0, out.WriteItems(list));
  const Bytes golden = Concat({Num(2), Text("a"), Num(1), {0}, Text("b"), Num(2), {0}});
  EXPECT_EQ(golden, link.Sent());

  // Read back by the engine, fed one byte at a time.
  DataItemStream in(link.sock, DataItemStream::Engine);
  std::thread feeder([&] {
    for (uint8_t b : golden) {
      if (write(link.peer, &b, 1) != 1) return;
      std::this_thread::yield();
    }
  });
  GenericDatabaseItemArray got;
  PersonItem factory;
  EXPECT_EQ(0, in.ReadItems(got, &factory));
  feeder.join();
  ASSERT_EQ(2u, got.Count());
  EXPECT_STREQ("b", static_cast<PersonItem*>(got.At(1))->name);

  // A count of 0 reads nothing more.
  link.Feed(Concat({Num(0), Text("next")}));
  GenericDatabaseItemArray none;
  EXPECT_EQ(0, in.ReadItems(none, &factory));
  EXPECT_EQ(0u, none.Count());
  char* next = nullptr;
  ASSERT_EQ(0, link.sock->ReadString(&next));
  EXPECT_STREQ("next", next);
  free(next);
}

// A sender that could not read its list says so with the count kListUnreadable: the list arrives
// empty, told apart from an empty one, and the link stays usable.
TEST(DataItemStream, AnUnreadableListIsToldApartFromAnEmptyOne) {
  PersonItem factory;
  Bytes sent;
  {
    Link link;
    DataItemStream out(link.sock, DataItemStream::Engine);
    ASSERT_EQ(0, out.WriteUnreadable());
    GenericDatabaseItemArray none;
    ASSERT_EQ(0, out.WriteItems(none));
    sent = link.Sent();
  }
  EXPECT_EQ(Concat({Num(0xFFFFFFFF), Num(0)}), sent);
  Link link;
  link.Feed(sent);
  DataItemStream in(link.sock, DataItemStream::Engine);
  GenericDatabaseItemArray got;
  got.Append(new PersonItem("stale", 9));
  EXPECT_EQ(DataItemStream::kUnreadable, in.ReadItems(got, &factory));
  EXPECT_EQ(0u, got.Count());
  EXPECT_EQ(0, in.ReadItems(got, &factory));
  EXPECT_EQ(0u, got.Count());
}

TEST(DataItemStream, BrokenListsLeaveNothing) {
  PersonItem factory;
  // The third item breaks off in the middle of its number.
  {
    Link link;
    link.Feed(Concat({Num(3), Text("a"), Num(1), {0}, Text("b"), Num(2), {0}, Text("c"), {0, 0}}));
    link.ClosePeer();
    DataItemStream in(link.sock, DataItemStream::Engine);
    GenericDatabaseItemArray got;
    got.Append(new PersonItem("stale", 9));
    EXPECT_EQ(-1, in.ReadItems(got, &factory));
    EXPECT_EQ(0u, got.Count());
  }
  // A count beyond the cap is refused before anything is allocated or read.
  {
    Link link;
    link.Feed(Concat({Num(0xFFFFFFFE), Text("a")}));
    DataItemStream in(link.sock, DataItemStream::Engine);
    GenericDatabaseItemArray got;
    EXPECT_EQ(-1, in.ReadItems(got, &factory));
    EXPECT_EQ(0u, got.Count());
  }
  // A large count with the peer gone after one item.
  {
    Link link;
    link.Feed(Concat({Num(DataItemStream::kMaxListItems), Text("a"), Num(1), {0}}));
    link.ClosePeer();
    DataItemStream in(link.sock, DataItemStream::Engine);
    GenericDatabaseItemArray got;
    EXPECT_EQ(-1, in.ReadItems(got, &factory));
    EXPECT_EQ(0u, got.Count());
  }
  // Writing to a closed link fails.
  {
    Link link;
    link.ClosePeer();
    DataItemStream out(link.sock, DataItemStream::Engine);
    SmartRef<PersonItem> big(new PersonItem(std::string(200, 'x').c_str(), 1));
    int r = 0;
    for (int i = 0; i < 100 && r == 0; ++i) r = out.WriteItem(big.Get(), true);
    EXPECT_EQ(-1, r);
  }
}

TEST(DataItemStream, WholeTables) {
  ScopedTempDir dir;
  GenericDatabase::SetTableFolder(dir.path().c_str());
  PeopleTable table;
  ASSERT_EQ(0, table.Create());
  Link link;
  DataItemStream out(link.sock, DataItemStream::Engine);
  ASSERT_EQ(0, out.WriteTable(&table));  // empty: count 0
  EXPECT_EQ(Num(0), link.Sent());
  SmartRef<PersonItem> p(new PersonItem("zed", 4, "n", "f"));
  ASSERT_EQ(0, table.InsertUnlessPresent(p.Get()));
  ASSERT_EQ(0, out.WriteTable(&table));
  EXPECT_EQ(Concat({Num(1), Text("zed"), Num(4), Text("n"), Num(0)}), link.Sent());
  PeopleTable missing("T_Missing");
  ASSERT_EQ(0, out.WriteTable(&missing));  // unreadable: count 0 as well
  EXPECT_EQ(Num(0), link.Sent());
  ReleaseDatabaseContext();
}

}  // namespace
