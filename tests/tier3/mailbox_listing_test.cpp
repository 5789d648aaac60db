// The listing the mailbox table keeps for POP3 logins: after every kind of change (arrivals, in the
// same second and with the clock set back, deletions through another table object, expiry, stored
// sizes, a rolled-back add, a change by another process, a restart, an older usage table) it equals
// a whole read of the entries; it is the same object while nothing changed, shares its entries
// with the kept one when only arrivals came, and follows its own table object's deletions.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "DatabaseContext.h"
#include "MailBox.h"
#include "MailBoxUsage.h"
#include "POP3MsgList.h"
#include "StoreTime.h"
#include "SystemTime.h"
#include "support/TempSite.h"

namespace {

MessageId NewId() {
  MessageId id;
  id.Generate(0x7F000001);
  return id;
}

// The kept listing equals a whole read of the user's entries, entry for entry.
void ExpectListingOfEntries(MailBox& box, int32_t userId, const std::shared_ptr<const MailBoxListing>& kept,
                            const std::string& step) {
  POP3MsgList whole;
  ASSERT_GE(box.ListUser(userId, whole), 0) << step;
  ASSERT_TRUE(kept) << step;
  ASSERT_EQ(whole.Count(), kept->Count()) << step << ", user " << userId;
  uint64_t sum = 0;
  size_t counted = 0, addressed = 0;
  std::vector<uint32_t> uncounted;
  for (size_t i = 0; i < whole.Count(); ++i) {
    const MailBoxEntry& e = (*kept)[i];
    EXPECT_TRUE(e.id == whole[i].id) << step << ", entry " << i;
    EXPECT_EQ(whole[i].size, e.fileSize) << step << ", entry " << i;
    EXPECT_EQ(whole[i].flags, e.flags) << step << ", entry " << i;
    EXPECT_EQ(whole[i].pop3Size, e.pop3Size) << step << ", entry " << i;
    if (e.pop3Size >= 0) {
      sum += uint64_t(e.pop3Size), ++counted;
      if (e.flags & MailBoxListing::kAddressedFlag) ++addressed;
    } else {
      uncounted.push_back(uint32_t(i));
    }
  }
  EXPECT_EQ(sum, kept->CountedSizeSum()) << step;
  EXPECT_EQ(counted, kept->CountedEntries()) << step;
  EXPECT_EQ(addressed, kept->CountedAddressed()) << step;
  EXPECT_EQ(uncounted, kept->Uncounted()) << step;
}

uint32_t NowStoreTime() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return SystemTimeToStoreTime(t);
}

enum class Reuse { Same, Extended, Read, Derived };

TEST(MailBoxListing, KeptListingEqualsTheEntriesAfterEveryChange) {
  TempSite site;
  Clock::ScopedFixedTime clock(1700000000);
  MailBox box, other;  // other: a second table object, as another session's or process's
  ASSERT_EQ(0, box.Create());
  ASSERT_EQ(0, box.Open());
  ASSERT_EQ(0, other.Open());
  std::vector<MessageId> ids;
  auto add = [&](MailBox& to, int32_t user, int64_t pop3Size = 50) {
    ids.push_back(NewId());
    ASSERT_EQ(0, to.AddEntry(user, ids.back(), 100 + uint32_t(ids.size()), int32_t(ids.size() % 2), pop3Size));
  };
  auto later = [] { Clock::Advance(std::chrono::seconds(7)); };
  // Deletions through this table object in a transaction of their own, the marks read inside it (as
  // the post office deletes), and the kept listing told of them.
  auto deleteHere = [&](const std::vector<MessageId>& gone) {
    DatabaseTransaction tx;
    MailBoxMark before, after;
    ASSERT_EQ(0, box.ReadMark(1, &before));
    for (const MessageId& id : gone) ASSERT_EQ(0, box.DeleteEntry(1, id));
    ASSERT_EQ(0, box.ReadMark(1, &after));
    ASSERT_EQ(0, tx.Commit());
    box.KeepWithout(1, before, after, gone);
  };

  struct Step {
    const char* name;
    std::function<void()> change;
    Reuse user1;
  } steps[] = {
      {"first listing", [&] { for (int i = 0; i < 3; ++i) add(box, 1), later(); add(box, 2); }, Reuse::Read},
      {"nothing changed", [] {}, Reuse::Same},
      {"arrivals", [&] { later(); add(box, 1); add(box, 1, -1); }, Reuse::Extended},
      {"another account's arrival", [&] { add(other, 2); }, Reuse::Same},
      {"arrivals in the second of the last", [&] { add(other, 1); add(box, 1); }, Reuse::Extended},
      {"an arrival stamped earlier (clock set back)", [&] { Clock::Advance(-std::chrono::hours(1)); add(box, 1); }, Reuse::Read},
      {"arrival after the clock came back", [&] { Clock::Advance(std::chrono::hours(2)); add(box, 1); }, Reuse::Extended},
      {"a deletion by another table object", [&] { ASSERT_EQ(0, other.DeleteEntry(1, ids[1])); }, Reuse::Read},
      {"a deletion through this table object", [&] { deleteHere({ids[2]}); }, Reuse::Derived},
      {"two deletions at once, before an entry without a size", [&] { deleteHere({ids[0], ids[4]}); }, Reuse::Derived},
      {"the deletion of every entry of the last arrival time", [&] { deleteHere({ids[10]}); }, Reuse::Read},
      {"an arrival, then its deletion", [&] { add(box, 1); ASSERT_EQ(0, other.DeleteEntry(1, ids.back())); }, Reuse::Read},
      {"a rolled-back arrival",
       [&] {
         DatabaseTransaction tx;
         add(box, 1);
         tx.Rollback();
       },
       Reuse::Same},
      {"sizes counted and stored", [&] { ASSERT_EQ(0, box.StorePOP3Sizes({{ids[5], 77}})); }, Reuse::Read},
      {"a message of two accounts arrives and is deleted",
       [&] {
         const MessageId shared = NewId();
         ASSERT_EQ(0, box.AddEntry(1, shared, 10, 0, 5));
         ASSERT_EQ(0, box.AddEntry(2, shared, 10, 0, 5));
         ASSERT_EQ(0, other.DeleteByMessageId(shared));
       },
       Reuse::Read},
      {"arrivals in a later block",
       [&] {
         later();
         DatabaseTransaction tx;  // one commit for all
         for (int i = 0; i < 1100; ++i) add(box, 1);
         ASSERT_EQ(0, tx.Commit());
       },
       Reuse::Extended},
      {"more arrivals", [&] { later(); for (int i = 0; i < 30; ++i) add(other, 1); }, Reuse::Extended},
      {"a deletion past the first full block", [&] { deleteHere({ids[ids.size() - 5]}); }, Reuse::Derived},
      {"expiry", [&] { ASSERT_EQ(0, other.ExpireUser(1, NowStoreTime() - 9, nullptr)); }, Reuse::Read},
      {"every entry of the account deleted", [&] { ASSERT_EQ(0, other.DeleteUserEntries(1)); }, Reuse::Read},
      {"arrivals into the emptied mailbox", [&] { add(box, 1); add(box, 1); }, Reuse::Read},
  };
  std::shared_ptr<const MailBoxListing> previous;
  for (const Step& step : steps) {
    const MailBox::ListingCounts atStart = box.KeptListingCounts();
    step.change();
    const MailBox::ListingCounts before = box.KeptListingCounts();
    std::shared_ptr<const MailBoxListing> kept;
    ASSERT_GE(box.KeptListing(1, kept), 0) << step.name;
    const MailBox::ListingCounts after = box.KeptListingCounts();
    ExpectListingOfEntries(box, 1, kept, step.name);
    std::shared_ptr<const MailBoxListing> kept2;
    ASSERT_GE(box.KeptListing(2, kept2), 0) << step.name;
    ExpectListingOfEntries(box, 2, kept2, step.name);
    switch (step.user1) {
      case Reuse::Same:
        EXPECT_EQ(previous, kept) << step.name;
        EXPECT_EQ(before.same + 1, after.same) << step.name;
        break;
      case Reuse::Extended:
        EXPECT_EQ(before.extended + 1, after.extended) << step.name;
        // Full blocks are shared with the listing it grew from.
        if (previous->Count() >= MailBoxListing::kBlockSize) {
          EXPECT_EQ(&(*previous)[0], &(*kept)[0]) << step.name;
        }
        break;
      case Reuse::Read: EXPECT_EQ(before.read + 1, after.read) << step.name; break;
      case Reuse::Derived:
        // Kept at the deletion, less the deleted entries; the login takes it as it is. Full blocks
        // before the first deleted entry are shared.
        EXPECT_EQ(atStart.derived + 1, before.derived) << step.name;
        EXPECT_EQ(before.same + 1, after.same) << step.name;
        EXPECT_NE(previous, kept) << step.name;
        if (previous->Count() > MailBoxListing::kBlockSize + 10) {
          EXPECT_EQ(&(*previous)[0], &(*kept)[0]) << step.name;
        }
        break;
    }
    if (step.user1 != Reuse::Derived) {
      EXPECT_EQ(atStart.derived, after.derived) << step.name;
    }
    // A table object of its own (a restarted engine) lists the same.
    MailBox fresh;
    ASSERT_EQ(0, fresh.Open());
    std::shared_ptr<const MailBoxListing> restarted;
    ASSERT_GE(fresh.KeptListing(1, restarted), 0);
    ExpectListingOfEntries(fresh, 1, restarted, std::string(step.name) + ", restarted");
    previous = kept;
  }
}

// Sessions list a mailbox while mail arrives: every listing any of them gets shows the arrivals in
// order up to some point, and never less than an earlier listing of the same thread showed.
TEST(MailBoxListing, ListingsWhileMailArrivesShowEachArrivalInOrder) {
  TempSite site;
  MailBox box;
  ASSERT_EQ(0, box.Create());
  ASSERT_EQ(0, box.Open());
  constexpr int kArrivals = 150;
  std::vector<MessageId> ids(kArrivals);
  for (MessageId& id : ids) id = NewId();
  std::atomic<int> added{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      size_t seen = 0;
      while (added.load() < kArrivals) {
        std::shared_ptr<const MailBoxListing> kept;
        if (box.KeptListing(1, kept) < 0 || kept->Count() < seen) wrong = true;
        for (size_t i = 0; kept && i < kept->Count(); ++i)
          if (!((*kept)[i].id == ids[i])) wrong = true;
        if (kept) seen = kept->Count();
      }
      ReleaseDatabaseContext();
    });
  std::thread writer([&] {
    MailBox other;
    if (other.Open() != 0) wrong = true;
    for (int i = 0; i < kArrivals; ++i) {
      if (other.AddEntry(1, ids[size_t(i)], 10, 0, 20) != 0) wrong = true;
      added = i + 1;
    }
    ReleaseDatabaseContext();
  });
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_FALSE(wrong.load());
  std::shared_ptr<const MailBoxListing> kept;
  ASSERT_EQ(0, box.KeptListing(1, kept));
  ExpectListingOfEntries(box, 1, kept, "at the end");
  EXPECT_GT(box.KeptListingCounts().extended, 0u);
}

// Changes committed by another process are seen at the next listing.
TEST(MailBoxListing, ChangesOfAnotherProcessAreSeen) {
  TempSite site;
  MailBox box;
  ASSERT_EQ(0, box.Create());
  ASSERT_EQ(0, box.Open());
  std::vector<MessageId> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(NewId());
    ASSERT_EQ(0, box.AddEntry(1, ids.back(), 10, 0, 20));
  }
  std::shared_ptr<const MailBoxListing> kept;
  ASSERT_EQ(0, box.KeptListing(1, kept));
  ASSERT_EQ(5u, kept->Count());
  const struct {
    const char* name;
    std::function<int(MailBox&)> change;
  } cases[] = {
      {"arrivals", [](MailBox& b) { return b.AddEntry(1, NewId(), 10, 0, 20) | b.AddEntry(1, NewId(), 10, 0, 20); }},
      {"a deletion and an arrival", [&](MailBox& b) { return b.DeleteEntry(1, ids[2]) | b.AddEntry(1, NewId(), 10, 0, 20); }},
      {"a deletion", [&](MailBox& b) { return b.DeleteEntry(1, ids[3]); }},
  };
  for (const auto& c : cases) {
    ReleaseDatabaseContext();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DetachDatabaseContext();
      MailBox child;
      _exit(child.Open() == 0 && c.change(child) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    ASSERT_EQ(0, box.KeptListing(1, kept)) << c.name;
    ExpectListingOfEntries(box, 1, kept, c.name);
  }
}

// A usage table of the older layout (no change marks) is counted again when the entry table opens;
// the listings are then kept as usual.
TEST(MailBoxListing, OlderUsageTableGetsItsMarks) {
  TempSite site;
  const MessageId a = NewId(), b = NewId();
  {
    MailBox box;
    ASSERT_EQ(0, box.Create());
    ASSERT_EQ(0, box.Open());
    ASSERT_EQ(0, box.AddEntry(1, a, 10, 0, 30));
    ASSERT_EQ(0, box.AddEntry(1, b, 20, 1, 40));
  }
  {
    // The usage table as the previous version made it.
    class OlderUsage : public GenericDatabase {
     public:
      OlderUsage() : GenericDatabase("M_MailBoxUsage") {}
      const DbFieldInfo* FieldList() override {
        static const DbFieldInfo fields[] = {
            {"USERID", 'N', 11, 0, 0}, {"MSGCOUNT", 'N', 11, 0, 0}, {"USEDBYTES", 'C', 20, 0, 0}, {nullptr, 0, 0, 0, 0}};
        return fields;
      }
    } older;
    ASSERT_EQ(0, older.DeleteTableFiles());
    ASSERT_EQ(0, older.Create());
    BorrowedCursor cursor(&older, older.OpenHandle());
    ASSERT_TRUE(cursor);
    ASSERT_EQ(0, cursor->AppendStart());
    cursor->SetLong(0, 1);
    cursor->SetLong(1, 2);
    cursor->SetStdString(2, "30");
    ASSERT_EQ(0, cursor->Append());
  }
  MailBox box;
  ASSERT_EQ(0, box.Open());
  int32_t count = 0;
  EXPECT_EQ(30, box.UserUsage(1, &count));
  EXPECT_EQ(2, count);
  std::shared_ptr<const MailBoxListing> kept, again;
  ASSERT_EQ(0, box.KeptListing(1, kept));
  ExpectListingOfEntries(box, 1, kept, "converted");
  EXPECT_NE(0u, kept->Mark().serial);
  ASSERT_EQ(0, box.KeptListing(1, again));
  EXPECT_EQ(kept, again);
  ASSERT_EQ(0, box.AddEntry(1, NewId(), 5, 0, 9));
  ASSERT_EQ(0, box.KeptListing(1, again));
  ExpectListingOfEntries(box, 1, again, "an arrival after the conversion");
  EXPECT_EQ(1u, box.KeptListingCounts().extended);
}

}  // namespace
