// The mailing-list tables over a temporary site: list numbering (never onto member rows), titles
// unique without regard to case (also across renames), posting classes and modes, members added once
// (also by concurrent adds) and only to a list that exists (also while it is deleted), a list deleted
// with its members, rows without a list removed, collected as recipients, names that cannot be put
// into a filter, and a member table of the older layout widened with its records kept.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DatabaseContext.h"
#include "EMailAddr.h"
#include "MailingListTables.h"
#include "support/TempSite.h"
#include "support/TraceCapture.h"

namespace {

class MailingListTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (GenericDatabase* t : {static_cast<GenericDatabase*>(&titles), static_cast<GenericDatabase*>(&members)})
      ASSERT_EQ(0, t->Create());
    ASSERT_EQ(0, titles.Open());
    ASSERT_EQ(0, members.Open());
  }
  // Adds a list; its number, or the negated result.
  int32_t List(const char* title, int32_t flags = 0, const char* owner = nullptr) {
    SmartRef<MailingListItem> item(new MailingListItem());
    item->SetTitle(title);
    item->SetOwner(owner);
    item->TITLE_FLAG = flags;
    const int rc = titles.AddList(item.Get());
    return rc == 0 ? item->TITLE_TOKE : -rc;
  }

  TempSite site;
  MailingListTitles titles;
  SubscriberBase members;
};

TEST_F(MailingListTablesTest, NumbersFillTheFirstGapAndTitlesAreUniqueWithoutRegardToCase) {
  EXPECT_EQ(1, List("one"));
  EXPECT_EQ(2, List("two"));
  EXPECT_EQ(3, List("three"));
  EXPECT_EQ(4, List("four"));
  EXPECT_EQ(0, titles.DeleteTitle(3));
  EXPECT_EQ(3, List("News"));  // stored lower-case
  EXPECT_EQ(5, List("five"));
  EXPECT_EQ(-1, List("NEWS"));

  SmartRef<MailingListItem> blank(new MailingListItem());
  EXPECT_EQ(0, titles.AddList(blank.Get()));
  EXPECT_EQ(-1, blank->TITLE_TOKE);

  int32_t token = 0;
  std::string owner;
  EXPECT_EQ(0, titles.FindByTitle("NeWs", &token, &owner));
  EXPECT_EQ(3, token);
  EXPECT_EQ(1, titles.FindByTitle("missing", &token));
  EXPECT_EQ(MailingListItem::kNoList, token);

  // A rename to a title another list has is refused; to its own title or a free one it works.
  EXPECT_EQ(1, titles.SetTitleText(1, "NEWS"));
  EXPECT_EQ(0, titles.SetTitleText(3, "news"));
  EXPECT_EQ(0, titles.SetTitleText(1, "First"));
  EXPECT_EQ(0, titles.FindByTitle("first", &token));
  EXPECT_EQ(1, token);
  EXPECT_EQ(1, titles.SetTitleText(99, "other"));
  EXPECT_EQ(1, titles.SetTitleText(1, "  "));
}

TEST_F(MailingListTablesTest, PostingClassesAndModes) {
  struct Case {
    const char* owner;
    int32_t flags;
    const char* authUser;
    int32_t storedFlags;  // the open and members-only bits after reading
    int mode;
  } cases[] = {
      {nullptr, 0, "", kListMembersOnly, kModeMembersOnly},  // no owner: never closed
      {nullptr, kListOpen, "", kListOpen, kModeMayPost},
      {"Boss", 0, "", 0, kModeClosed},
      {"boss", 0, "BOSS", 0, kModeMayPost},
      {"boss", kListMembersOnly, "", kListMembersOnly, kModeMembersOnly},
      {"boss", kListOpen | kListMembersOnly, "", kListOpen, kModeMayPost},
      {"list", 0, "List", 0, kModeOwnerIsList},
      {"boss", 0, "someone", 0, kModeClosed},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string title = c.owner && std::string(c.owner) == "list" ? "list" : "l" + std::to_string(n++);
    ASSERT_GT(List(title.c_str(), c.flags, c.owner), 0) << title;
    SmartRef<MailingListItem> item(new MailingListItem());
    EXPECT_EQ(c.mode, titles.GetPostingMode(title.c_str(), c.authUser, item.Get())) << title;
    EXPECT_EQ(c.storedFlags, item->TITLE_FLAG & (kListOpen | kListMembersOnly)) << title;
  }
  SmartRef<MailingListItem> item(new MailingListItem());
  EXPECT_EQ(kModeNoList, titles.GetPostingMode("nothing", "", item.Get()));
  EXPECT_EQ(MailingListItem::kNoList, item->TITLE_TOKE);
}

TEST_F(MailingListTablesTest, SettersChangeOneListOnly) {
  const int32_t a = List("a", kListSubscribeByMail), b = List("b");
  EXPECT_EQ(0, titles.SetFlags(a, kListSenderIsList | kListSubscribeByMail, kListSenderIsList));
  EXPECT_EQ(0, titles.SetTitlePass(a, "Owner"));
  EXPECT_EQ(0, titles.SetReplyDocument(a, 0, "Welcome"));
  EXPECT_EQ(0, titles.SetReplyDocument(a, 1, "Bye"));
  std::string doc;
  EXPECT_EQ(0, titles.GetReplyDocument(a, 0, doc));
  EXPECT_EQ("welcome", doc);
  EXPECT_EQ(0, titles.GetReplyDocument(a, 1, doc));
  EXPECT_EQ("bye", doc);
  SmartRef<MailingListItem> item(new MailingListItem());
  ASSERT_EQ(0, titles.ReadList(a, item.Get()));
  EXPECT_STREQ("owner", item->TITLE_PASS);
  EXPECT_EQ(kListSenderIsList, item->TITLE_FLAG);  // an owner and neither bit: closed
  ASSERT_EQ(0, titles.ReadList(b, item.Get()));
  EXPECT_EQ(nullptr, item->TITLE_PASS);
  EXPECT_EQ(nullptr, item->SUB_DOCU);
  EXPECT_EQ(1, titles.SetFlags(77, 1, 1));
  EXPECT_EQ(1, titles.TitleExists(0));
  EXPECT_EQ(1, titles.TitleExists(MailingListItem::kNoList));
  EXPECT_EQ(0, titles.TitleExists(b));
}

TEST_F(MailingListTablesTest, MembersAreKeptOnceAndCollectedAsRecipients) {
  const EMailAddr bob("Bob", "Example.ORG");
  EXPECT_EQ(0, members.AddMember(1, bob));
  EXPECT_EQ(1, members.AddMember(1, EMailAddr("bob", "example.org")));
  EXPECT_EQ(0, members.AddMember(2, bob));
  EXPECT_EQ(1, members.AddMember(0, bob));
  EXPECT_EQ(1, members.AddMember(1, EMailAddr()));
  EXPECT_TRUE(members.IsMember(1, EMailAddr("BOB", "example.org")));
  EXPECT_EQ(1, members.CountMembers(1));
  EXPECT_EQ(0, members.RemoveMember(1, EMailAddr("nobody", "example.org")));

  // A member stored with a blank domain (written by hand) is collected at "localhost".
  EXPECT_EQ(0, members.AddMember(1, EMailAddr("carol", "x.test")));
  EXPECT_EQ(0, members.AddMember(1, EMailAddr("dave", "")));
  std::vector<SubscriberItem> list;
  ASSERT_EQ(0, members.CollectRecipients(1, list));
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ("bob", list[0].localPart);
  EXPECT_EQ("example.org", list[0].host);
  EXPECT_EQ("localhost", list[2].host);

  EXPECT_EQ(0, members.RemoveMember(1, bob));
  EXPECT_FALSE(members.IsMember(1, bob));
  EXPECT_TRUE(members.IsMember(2, bob));
  EXPECT_EQ(0, members.RemoveAllMembers(2));
  EXPECT_EQ(0, members.CountMembers(2));
  EXPECT_EQ(0, members.ListMembers(2, list));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(1, members.ListMembers(0, list));
}

TEST_F(MailingListTablesTest, NamesWithBothQuoteCharactersAreRefusedCleanly) {
  const EMailAddr odd("a'b\"c", "example.org");
  ASSERT_FALSE(odd.IsEmpty());
  EXPECT_EQ(1, members.AddMember(1, odd));
  EXPECT_FALSE(members.IsMember(1, odd));
  EXPECT_EQ(1, members.RemoveMember(1, odd));
  EXPECT_EQ(-1, List("x'y\"z"));
  int32_t token = 0;
  EXPECT_EQ(1, titles.FindByTitle("x'y\"z", &token));
  // One kind of quote is an ordinary character of a name.
  const EMailAddr quoted("o'neil", "example.org");
  EXPECT_EQ(0, members.AddMember(1, quoted));
  EXPECT_TRUE(members.IsMember(1, quoted));
  EXPECT_GT(List("it's"), 0);
  EXPECT_EQ(0, titles.FindByTitle("it's", &token));
}

TEST_F(MailingListTablesTest, ConcurrentAddsOfOneMemberLeaveOneRecord) {
  std::vector<std::thread> threads;
  std::vector<int> results(4, -2);
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([this, k, &results] {
      results[k] = members.AddMember(7, EMailAddr("same", "example.org"));
      ReleaseDatabaseContext();
    });
  for (auto& t : threads) t.join();
  int added = 0;
  for (int r : results) {
    EXPECT_TRUE(r == 0 || r == 1) << r;
    added += r == 0;
  }
  EXPECT_EQ(1, added);
  EXPECT_EQ(1, members.CountMembers(7));
}

// Member rows that stand under a number without a list (left by an older version) are never given to
// a new list: the number is passed over, and the rows go when rows without a list are removed.
TEST_F(MailingListTablesTest, ANewListNeverStartsWithMembers) {
  EXPECT_EQ(1, List("one"));
  ASSERT_EQ(0, members.AddMember(2, EMailAddr("left", "example.org")));
  ASSERT_EQ(0, members.AddMember(3, EMailAddr("left", "example.org")));
  ASSERT_EQ(0, members.AddMember(1, EMailAddr("kept", "example.org")));
  TraceCapture trace;
  SmartRef<MailingListItem> item(new MailingListItem());
  item->SetTitle("two");
  ASSERT_EQ(0, titles.AddList(item.Get(), &members));
  EXPECT_EQ(4, item->TITLE_TOKE);
  EXPECT_EQ(0, members.CountMembers(4));
  EXPECT_EQ(1, trace.Count("Mailing list number 2 passed over: member rows without a list stand under it"));

  std::vector<std::pair<int32_t, int32_t>> removed;
  EXPECT_EQ(2, RemoveMembersWithoutList(titles, members, &removed));
  EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{2, 1}, {3, 1}}), removed);
  EXPECT_EQ(1, members.CountMembers(1));
  EXPECT_EQ(0, RemoveMembersWithoutList(titles, members));
  SmartRef<MailingListItem> next(new MailingListItem());
  next->SetTitle("three");
  ASSERT_EQ(0, titles.AddList(next.Get(), &members));
  EXPECT_EQ(2, next->TITLE_TOKE);
}

// A list table that holds no list while member rows stand was lost or made anew: its members are the
// only trace of the lists and none is removed; once a list exists, rows under other numbers go.
TEST_F(MailingListTablesTest, NoListAtAllRemovesNoMember) {
  ASSERT_EQ(0, members.AddMember(1, EMailAddr("first", "example.org")));
  ASSERT_EQ(0, members.AddMember(2, EMailAddr("second", "example.org")));
  TraceCapture trace;
  EXPECT_EQ(-1, RemoveMembersWithoutList(titles, members));
  EXPECT_EQ(1, members.CountMembers(1));
  EXPECT_EQ(1, members.CountMembers(2));
  EXPECT_EQ(1, trace.Count("The mailing-list table holds no list while member rows stand: none removed"));

  SmartRef<MailingListItem> item(new MailingListItem());
  item->SetTitle("three");
  ASSERT_EQ(0, titles.AddList(item.Get(), &members));
  ASSERT_EQ(3, item->TITLE_TOKE);
  EXPECT_EQ(2, RemoveMembersWithoutList(titles, members));
  EXPECT_EQ(0, members.CountMembers(1) + members.CountMembers(2));
}

// Adds racing the deletion of their list: every add made before the deletion went with it, every
// one after it is refused, so no member row stays under the number.
TEST_F(MailingListTablesTest, AddsRacingADeletionLeaveNoMemberWithoutAList) {
  for (int round = 0; round < 5; ++round) {
    const int32_t token = List("news");
    ASSERT_EQ(1, token);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < 3; ++k)
      threads.emplace_back([&, k] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) {
          const std::string user = "u" + std::to_string(k) + "x" + std::to_string(i);
          const int rc = AddListMember(titles, members, token, EMailAddr(user.c_str(), "example.org"));
          EXPECT_TRUE(rc == 0 || rc == 1) << rc;
        }
        ReleaseDatabaseContext();
      });
    go = true;
    for (int y = 0; y < 50 * round; ++y) std::this_thread::yield();  // the deletion a little later each round
    EXPECT_EQ(0, DeleteListWithMembers(titles, members, token));
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, members.CountMembers(token)) << round;
    EXPECT_EQ(1, DeleteListWithMembers(titles, members, token));
  }
}

// The member table as older sites have it: a domain of 64 characters.
class NarrowSubscribers : public GenericDatabase {
 public:
  NarrowSubscribers() : GenericDatabase("M_Subscribers") {}
  const DbFieldInfo* FieldList() override {
    static const DbFieldInfo fields[] = {
        {"TITLE_TOKE", 'N', 11, 0, 0}, {"SUB_USER", 'C', 64, 0, 0}, {"SUB_HOST", 'C', 64, 0, 0},
        {"FAIL_COUNT", 'N', 11, 0, 0}, {nullptr, 0, 0, 0, 0},
    };
    return fields;
  }
};

TEST(MailingListWidening, OlderMemberTableIsWidenedWithItsRecords) {
  TempSite site;
  {
    NarrowSubscribers old;
    ASSERT_EQ(0, old.Create());
    SubscriberBase probe;  // the same table, written through the old layout
    ASSERT_EQ(0, probe.GenericDatabase::Open());
    ASSERT_EQ(0, probe.AddMember(3, EMailAddr("ann", "old.example")));
  }
  SubscriberBase members;
  ASSERT_EQ(0, members.Open());
  EXPECT_TRUE(members.IsMember(3, EMailAddr("ann", "old.example")));
  const std::string longHost = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + ".example";
  const EMailAddr wide("zed", longHost.c_str());
  ASSERT_FALSE(wide.IsEmpty());
  EXPECT_EQ(0, members.AddMember(3, wide));
  std::vector<SubscriberItem> list;
  ASSERT_EQ(0, members.ListMembers(3, list));
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ(longHost, list[1].host);  // kept whole
  // Opening again changes nothing.
  SubscriberBase again;
  ASSERT_EQ(0, again.Open());
  EXPECT_EQ(2, again.CountMembers(3));
}

}  // namespace
