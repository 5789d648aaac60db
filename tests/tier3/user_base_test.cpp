// The accounts table: adding and looking up accounts, password checks over the enciphered field,
// Windows accounts, forwarding, limits and flags, listings, and values too long for their fields.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseContext.h"
#include "StoredCipher.h"
#include "ThreadObject.h"
#include "UserBase.h"
#include "support/ScopedTempDir.h"

namespace {

// Each test gets its own temporary folder, cipher keys and a freshly created and opened accounts
// table; TearDown releases the thread's database context and clears the keys, so no state carries
// over to the next test.
class UserBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every key byte comes from a formula, so each cipher context gets a different pattern: for
    // context 1, byte 2 is 0x40 + 16 + 2 = 0x52.
    uint8_t keys[StoredCipher::ContextCount][StoredCipher::KeySize];
    for (int k = 0; k < StoredCipher::ContextCount; ++k)
      for (size_t i = 0; i < StoredCipher::KeySize; ++i) keys[k][i] = uint8_t(0x40 + k * 16 + i);
    // The keys are installed before any account is written, because adding an account enciphers
    // its password as it is stored.
    ASSERT_EQ(0, StoredCipher::Init(keys));
    // The table folder is a static setting on GenericDatabase, so pointing it at this test's
    // scoped folder keeps each test's tables apart.
    GenericDatabase::SetTableFolder(dir.path().c_str());
    ASSERT_EQ(0, users.Create());
    ASSERT_EQ(0, users.Open());
  }
  void TearDown() override {
    ReleaseDatabaseContext();
    StoredCipher::Clear();
  }

  // Adds an account; returns AddAccount's result.
  int Add(const char* name, const char* password, int32_t flags = 0, int32_t maxSize = -1, int32_t maxDay = -1) {
    SmartRef<UserItem> item(new UserItem());
    item->SetName(name);
    item->SetPassword(password);
    item->userFlag = flags;
    item->maxSize = maxSize;
    item->maxDay = maxDay;
    return users.AddAccount(item.Get());
  }

  // The record of a name as stored (CIPPASSWD in its enciphered form).
  SmartRef<UserItem> Stored(const char* name) {
    SmartRef<UserItem> item(new UserItem());
    item->SetName(name);
    EXPECT_EQ(0, users.ReadItem(item.Get()));
    return item;
  }

  ScopedTempDir dir;
  UserBase users;
};

// Names are stored in lower case and compared without regard to case, so "john" clashes with
// "John"; a blank name is refused with 1, the same code as a duplicate.
TEST_F(UserBaseTest, AddStoresLowerCaseNamesOnceWithDistinctIds) {
  ASSERT_EQ(0, Add("John", "secret"));
  EXPECT_EQ(1, Add("john", "other"));   // the name exists
  EXPECT_EQ(1, Add("  ", "x"));         // no name
  ASSERT_EQ(0, Add("mary", "pw"));

  // flags starts at -1 so the check below proves that LookupUser wrote 0 and did not leave the
  // value untouched.
  int32_t john = 0, mary = 0, flags = -1;
  EXPECT_EQ(0, users.LookupUser("JOHN", &john, &flags));
  EXPECT_EQ(0, flags);
  EXPECT_EQ(0, users.LookupUser("mary", &mary, nullptr));
  EXPECT_NE(0, john);
  EXPECT_NE(0, mary);
  EXPECT_NE(john, mary);
  EXPECT_STREQ("john", Stored("john")->user);
  EXPECT_TRUE(users.NameExists("John"));
  EXPECT_TRUE(users.UserIdExists(john));
  EXPECT_FALSE(users.UserIdExists(0));

  // id and fl start at 5 so the test shows that a failed lookup sets both outputs to 0.
  int32_t id = 5, fl = 5;
  EXPECT_EQ(1, users.LookupUser("nobody", &id, &fl));
  EXPECT_EQ(0, id);
  EXPECT_EQ(0, fl);
  EXPECT_EQ(1, users.LookupUser(nullptr, &id, &fl));
  // A name must match whole: neither a prefix nor a longer name finds john.
  EXPECT_EQ(1, users.LookupUser("joh", &id, nullptr));
  EXPECT_EQ(1, users.LookupUser("johnny", &id, nullptr));
}

// The table shows CheckPassword's codes: 0 for a match, 1 for an unknown name, 2 for a wrong or
// missing password, 3 for a Windows account and 4 for a disabled one.
TEST_F(UserBaseTest, PasswordsAreStoredEncipheredAndChecked) {
  ASSERT_EQ(0, Add("ann", "Open Sesame"));
  ASSERT_EQ(0, Add("dis", "pw", kUserDisabled));
  ASSERT_EQ(0, Add("nopw", nullptr));
  ASSERT_EQ(0, Add("win", nullptr, kUserWindowsAuth | kUserWindowsExtra));

  SmartRef<UserItem> ann = Stored("ann");
  ASSERT_NE(nullptr, ann->password);
  // Finding no part of the clear text in the stored field shows the password was not written as
  // given.
  EXPECT_EQ(nullptr, std::strstr(ann->password, "Sesame"));

  struct Case {
    const char* name;
    const char* password;
    int expected;
  } cases[] = {
      {"ann", "Open Sesame", 0},
      {"ANN", "Open Sesame", 0},
      {"ann", "open sesame", 2},  // byte for byte
      {"ann", "Open Sesame ", 2},
      {"ann", "", 2},
      {"ann", nullptr, 2},
      {"bob", "Open Sesame", 1},
      {"dis", "pw", 4},
      {"win", "anything", 3},
      // An account without a password accepts no login at all, an empty password included.
      {"nopw", "", 2},
      {"nopw", nullptr, 2},
      {"nopw", "x", 2},
  };
  // A null password is printed as "(null)", because streaming a null char pointer is undefined.
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, users.CheckPassword(c.name, c.password)) << c.name << " / " << (c.password ? c.password : "(null)");
}

// GetPassword hands out a deciphered copy that the caller frees; on any failure it leaves the
// pointer null.
TEST_F(UserBaseTest, ChangeAndGetPassword) {
  ASSERT_EQ(0, Add("ann", "first"));
  ASSERT_EQ(0, users.ChangePassword("ann", "second"));
  EXPECT_EQ(2, users.CheckPassword("ann", "first"));
  EXPECT_EQ(0, users.CheckPassword("ann", "second"));
  char* clear = nullptr;
  ASSERT_EQ(0, users.GetPassword("ann", &clear));
  EXPECT_STREQ("second", clear);
  free(clear);
  EXPECT_EQ(1, users.ChangePassword("bob", "x"));
  EXPECT_EQ(1, users.GetPassword("bob", &clear));
  EXPECT_EQ(nullptr, clear);

  // A blank or empty new password could never log in: it is refused and the old one stays.
  for (const char* unusable : {"  ", "", static_cast<const char*>(nullptr)}) {
    // Each refusal is followed by a check that the earlier password still logs in, which proves
    // nothing was written.
    EXPECT_EQ(UserBase::kUnusablePassword, users.ChangePassword("ann", unusable));
    EXPECT_EQ(0, users.CheckPassword("ann", "second"));
  }
  // An account added without a password has none to hand out or match.
  ASSERT_EQ(0, Add("nopw", nullptr));
  EXPECT_EQ(UserBase::kNoPassword, users.GetPassword("nopw", &clear));
  EXPECT_EQ(nullptr, clear);
  EXPECT_EQ(2, users.CheckPassword("nopw", ""));
}

// Windows accounts store no password: adding one drops the given text, and ChangePassword and
// GetPassword both return 2 for them.
TEST_F(UserBaseTest, WindowsAccountsKeepNoPassword) {
  ASSERT_EQ(0, Add("win", "ignored", kUserWindowsAuth | kUserWindowsExtra));
  EXPECT_EQ(nullptr, Stored("win")->password);
  EXPECT_EQ(3, users.CheckPassword("win", "ignored"));
  EXPECT_EQ(2, users.ChangePassword("win", "new"));
  EXPECT_EQ(nullptr, Stored("win")->password);
  char* clear = nullptr;
  EXPECT_EQ(2, users.GetPassword("win", &clear));
  EXPECT_EQ(nullptr, clear);

  // Leaving Windows mode clears 0x8 and 0x10; entering it again blanks the password.
  ASSERT_EQ(0, users.ToggleWindowsAuth("win"));
  // id and flags are left uninitialised, so the test relies on a successful LookupUser writing
  // both.
  int32_t id, flags;
  ASSERT_EQ(0, users.LookupUser("win", &id, &flags));
  EXPECT_EQ(0, flags);
  ASSERT_EQ(0, users.ChangePassword("win", "local"));
  EXPECT_EQ(0, users.CheckPassword("win", "local"));
  ASSERT_EQ(0, users.ToggleWindowsAuth("win"));
  EXPECT_EQ(nullptr, Stored("win")->password);
  EXPECT_EQ(3, users.CheckPassword("win", "local"));
  EXPECT_EQ(1, users.ToggleWindowsAuth("nobody"));
}

// InsertUnlessPresent writes the record as given, with no enciphering, so the stored text reaches
// the decipher step unchanged; GetPassword and CheckPassword then both return -1.
TEST_F(UserBaseTest, UndecipherablePasswordIsAnError) {
  // A stored value that is no enciphered text at all (not Base64, or shorter than one block).
  for (const char* stored : {"@@not base64@@", "QUJD"}) {
    SmartRef<UserItem> raw(new UserItem());
    raw->SetName("raw");
    raw->userId = 5;
    raw->password = strdup(stored);
    ASSERT_EQ(0, users.InsertUnlessPresent(raw.Get()));
    char* clear = nullptr;
    EXPECT_EQ(-1, users.GetPassword("raw", &clear)) << stored;
    EXPECT_EQ(nullptr, clear);
    EXPECT_EQ(-1, users.CheckPassword("raw", stored));
    // The account is deleted so that the next loop pass can insert the name "raw" again.
    ASSERT_EQ(0, users.DeleteAccount("raw"));
  }
  // Read under other keys, a password never matches its clear text.
  ASSERT_EQ(0, Add("ann", "pw"));
  // The keys are replaced with different ones. GetPassword may either fail or return other text,
  // so its result is checked only when it reports success.
  uint8_t keys[StoredCipher::ContextCount][StoredCipher::KeySize] = {};
  ASSERT_EQ(0, StoredCipher::Init(keys));
  EXPECT_NE(0, users.CheckPassword("ann", "pw"));
  char* clear = nullptr;
  if (users.GetPassword("ann", &clear) == 0) {
    EXPECT_STRNE("pw", clear);
  }
  free(clear);
}

// A password of exactly kMaxMailboxPassword characters is accepted. One more character is refused
// with kTooLong by AddAccount, ChangePassword and UpdateAccount alike, and none of them writes
// anything.
TEST_F(UserBaseTest, LongValuesAreStoredWholeOrRefused) {
  // A password is as long as a POP3 login takes, whichever way it is set.
  const std::string longest(kMaxMailboxPassword, 'p');
  ASSERT_EQ(0, Add("long", longest.c_str()));
  EXPECT_EQ(0, users.CheckPassword("long", longest.c_str()));
  EXPECT_EQ(2, users.CheckPassword("long", longest.substr(0, kMaxMailboxPassword - 1).c_str()));
  const std::string tooLong = longest + "p";
  EXPECT_EQ(UserBase::kTooLong, Add("longer", tooLong.c_str()));
  EXPECT_FALSE(users.NameExists("longer"));
  EXPECT_EQ(UserBase::kTooLong, users.ChangePassword("long", tooLong.c_str()));
  SmartRef<UserItem> upd(new UserItem());
  upd->SetName("long");
  // Without kUserNewPassword, UpdateAccount would not touch the password, and the length check
  // would never be reached.
  upd->userFlag = kUserNewPassword;
  upd->SetPassword(tooLong.c_str());
  EXPECT_EQ(UserBase::kTooLong, users.UpdateAccount(upd.Get()));
  EXPECT_EQ(0, users.CheckPassword("long", longest.c_str()));
  // A longer text never matches, not even its own first characters.
  EXPECT_EQ(2, users.CheckPassword("long", tooLong.c_str()));

  // Names are limited to 64 characters: 65 is refused, and a lookup of a 65-character name fails
  // rather than matching a truncated name.
  EXPECT_EQ(UserBase::kTooLong, Add(std::string(65, 'n').c_str(), "pw"));
  ASSERT_EQ(0, Add(std::string(64, 'n').c_str(), "pw"));
  int32_t id;
  EXPECT_EQ(0, users.LookupUser(std::string(64, 'N').c_str(), &id, nullptr));
  EXPECT_EQ(1, users.LookupUser(std::string(65, 'n').c_str(), &id, nullptr));

  // A domain of 253 characters is kept whole; a longer one is refused and changes nothing.
  std::string host;
  while (host.size() < 253) host += "abcdefghi.";
  // The loop appends ten-character pieces until the string reaches at least 253 characters (260
  // here), then cuts it to exactly 253.
  host.resize(253);
  ASSERT_EQ(0, users.SetForwarding("long", 1, "fwd", host.c_str()));
  std::string u, h;
  int32_t flags = 0;
  ASSERT_EQ(0, users.GetForwarding("long", u, h, &flags));
  EXPECT_EQ(host, h);
  // Both the 254-character host and the 65-character user are refused, and the read below shows
  // the stored host is unchanged.
  EXPECT_EQ(UserBase::kTooLong, users.SetForwarding("long", 1, "fwd", (host + "x").c_str()));
  EXPECT_EQ(UserBase::kTooLong, users.SetForwarding("long", 1, std::string(65, 'f').c_str(), "h.example"));
  ASSERT_EQ(0, users.GetForwarding("long", u, h, &flags));
  EXPECT_EQ(host, h);
}

// The rows run in order against one disabled account. Mode 2 stores a lower-cased address with
// kUserForwardKeep, modes 1 and 7 store kUserForward, and mode 0 or an empty user clears both the
// bits and the address; kUserDisabled survives every change.
TEST_F(UserBaseTest, ForwardingModes) {
  ASSERT_EQ(0, Add("ann", "pw", kUserDisabled));
  struct Case {
    int mode;
    const char* user;
    const char* host;
    int32_t bits;
    const char* storedUser;
    const char* storedHost;
  } cases[] = {
      {2, "Fwd", "Example.ORG", kUserForwardKeep, "fwd", "example.org"},
      {1, "fwd", "example.org", kUserForward, "fwd", "example.org"},
      {7, "fwd", "example.org", kUserForward, "fwd", "example.org"},  // outside 0..2: forward
      {2, "", "example.org", 0, "", ""},                              // no address: cleared
      {1, "fwd", "example.org", kUserForward, "fwd", "example.org"},
      {0, "fwd", "example.org", 0, "", ""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, users.SetForwarding("ann", c.mode, c.user, c.host));
    // Starting from "junk" shows that GetForwarding overwrites both strings, even when the stored
    // values are empty.
    std::string u = "junk", h = "junk";
    int32_t flags = 0;
    ASSERT_EQ(0, users.GetForwarding("ann", u, h, &flags));
    EXPECT_EQ(c.bits | kUserDisabled, flags) << c.mode;
    EXPECT_EQ(c.storedUser, u) << c.mode;
    EXPECT_EQ(c.storedHost, h) << c.mode;
    int32_t id, lookupFlags;
    ASSERT_EQ(0, users.LookupUser("ann", &id, &lookupFlags));
    EXPECT_EQ(c.bits | kUserDisabled, lookupFlags);
  }
  std::string u, h;
  // flags starts at 9 so the test shows a miss setting it to 0.
  int32_t flags = 9;
  EXPECT_EQ(1, users.SetForwarding("nobody", 1, "a", "b"));
  EXPECT_EQ(1, users.GetForwarding("nobody", u, h, &flags));
  EXPECT_EQ(0, flags);
}

// The raw insert skips the checks that AddAccount makes. Reading the record back through
// LoadAllShared normalises it: forwarding bits are dropped when there is no address, a maxSize of
// 0 becomes -1 and a maxDay above 730 becomes -1.
TEST_F(UserBaseTest, ForwardingBitsNeedAnAddressWhenRead) {
  // A record written with a forwarding bit but no address reads without the bit.
  SmartRef<UserItem> raw(new UserItem());
  raw->SetName("odd");
  raw->userId = 77;
  raw->userFlag = kUserForward | kUserForwardKeep;
  raw->maxSize = 0;
  raw->maxDay = 731;
  ASSERT_EQ(0, users.InsertUnlessPresent(raw.Get()));
  GenericDatabaseItemArray list;
  ASSERT_EQ(0, users.LoadAllShared(list));
  ASSERT_EQ(1u, list.Count());
  auto* item = static_cast<UserItem*>(list.At(0));
  EXPECT_EQ(0, item->userFlag);
  EXPECT_EQ(-1, item->maxSize);  // 0: unlimited
  EXPECT_EQ(-1, item->maxDay);   // above 730: no limit
}

// kUserSyncDisabled is kept while the account stays disabled, and dropped by any change that
// enables it, whether through SetFlags or through UpdateAccount with the whole record.
TEST_F(UserBaseTest, TheSynchronisationsMarkGoesWhenTheMailboxIsEnabled) {
  // kUserSyncDisabled says the account synchronisation disabled the mailbox; enabled by any change
  // (a flag change, or the console's whole record), the mailbox is no longer the synchronisation's.
  const int32_t marked = kUserWindowsAuth | kUserDisabled | kUserSyncDisabled;
  int32_t id = 0, flags = 0;
  ASSERT_EQ(0, Add("ann", "", marked, 0, 0));
  ASSERT_EQ(0, users.SetFlags("ann", kUserForward, 0));  // a change that leaves it disabled keeps it
  ASSERT_EQ(0, users.LookupUser("ann", &id, &flags));
  EXPECT_EQ(marked, flags);
  // The second argument selects which bits change and the third gives their new values, so
  // clearing kUserDisabled here leaves only kUserWindowsAuth.
  ASSERT_EQ(0, users.SetFlags("ann", kUserDisabled, 0));
  ASSERT_EQ(0, users.LookupUser("ann", &id, &flags));
  EXPECT_EQ(kUserWindowsAuth, flags);

  ASSERT_EQ(0, users.SetFlags("ann", marked, marked));
  SmartRef<UserItem> record = Stored("ann");
  record->userFlag &= ~kUserDisabled;
  ASSERT_EQ(0, users.UpdateAccount(record.Get()));
  ASSERT_EQ(0, users.LookupUser("ann", &id, &flags));
  EXPECT_EQ(kUserWindowsAuth, flags);
}

// UpdateAccount finds the record by name regardless of case. It rewrites the full name, the limits
// and the flags, and it blanks forwarding fields that are missing from the item. It writes the
// password only when kUserNewPassword is set.
TEST_F(UserBaseTest, UpdateWritesThePasswordOnlyWhenAsked) {
  ASSERT_EQ(0, Add("ann", "keep", 0, 1000, 7));
  ASSERT_EQ(0, users.SetForwarding("ann", 1, "f", "h.example"));
  SmartRef<UserItem> upd(new UserItem());
  upd->SetName("ANN");
  upd->SetPassword("changed");
  upd->fullName = strdup("Ann Example");
  upd->maxSize = 5000;
  upd->maxDay = 30;
  upd->userFlag = kUserDisabled;
  ASSERT_EQ(0, users.UpdateAccount(upd.Get()));
  EXPECT_EQ(4, users.CheckPassword("ann", "keep"));  // disabled now, password untouched
  ASSERT_EQ(0, users.SetFlags("ann", kUserDisabled, 0));
  EXPECT_EQ(0, users.CheckPassword("ann", "keep"));
  SmartRef<UserItem> stored = Stored("ann");
  EXPECT_STREQ("Ann Example", stored->fullName);
  EXPECT_EQ(5000, stored->maxSize);
  EXPECT_EQ(30, stored->maxDay);
  EXPECT_EQ(nullptr, stored->fwdUser);  // a missing text blanks the field
  EXPECT_EQ(nullptr, stored->fwdHost);

  upd->userFlag = kUserNewPassword;
  upd->SetPassword("changed");
  ASSERT_EQ(0, users.UpdateAccount(upd.Get()));
  EXPECT_EQ(0, users.CheckPassword("ann", "changed"));
  int32_t id, flags;
  ASSERT_EQ(0, users.LookupUser("ann", &id, &flags));
  // The request bit is consumed by UpdateAccount, so the stored flags read back as 0.
  EXPECT_EQ(0, flags);  // 0x8000 is never stored
  upd->SetName("nobody");
  EXPECT_EQ(1, users.UpdateAccount(upd.Get()));
}

TEST_F(UserBaseTest, FlagsSizeListingsAndDeletion) {
  ASSERT_EQ(0, Add("a", "pw", 0, -1, 10));
  ASSERT_EQ(0, Add("b", "pw", kUserWindowsAuth, -1, 0));
  // kUserNewPassword lies outside the mask and kUserForwardKeep is in the mask with value 0, so
  // only kUserDisabled ends up stored.
  ASSERT_EQ(0, users.SetFlags("a", kUserDisabled | kUserForwardKeep, kUserDisabled | kUserNewPassword));
  int32_t id, flags;
  ASSERT_EQ(0, users.LookupUser("a", &id, &flags));
  EXPECT_EQ(kUserDisabled, flags);
  // A call with an empty mask is refused with 1, and so is a blank name on the next line.
  EXPECT_EQ(1, users.SetFlags("a", 0, 1));
  EXPECT_EQ(1, users.SetFlags("", 1, 1));
  ASSERT_EQ(0, users.SetMaxSize("a", 2048));
  EXPECT_EQ(2048, Stored("a")->maxSize);

  std::vector<UserExpiryInfo> expiry;
  ASSERT_EQ(0, users.ListExpiry(expiry));
  ASSERT_EQ(2u, expiry.size());
  // a's entry is expected first, carrying its id, its current flags and the maxDay it was added
  // with.
  EXPECT_EQ(id, expiry[0].userId);
  EXPECT_EQ(kUserDisabled, expiry[0].userFlag);
  EXPECT_EQ(10, expiry[0].maxDay);
  std::map<std::string, int32_t> names;
  ASSERT_EQ(0, users.LoadNameFlags(names));
  EXPECT_EQ((std::map<std::string, int32_t>{{"a", kUserDisabled}, {"b", kUserWindowsAuth}}), names);

  ASSERT_EQ(0, users.DeleteAccount("A"));
  EXPECT_FALSE(users.NameExists("a"));
  // Deleting a name that no longer exists still returns 0, whereas a blank name returns 1.
  EXPECT_EQ(0, users.DeleteAccount("a"));
  EXPECT_EQ(1, users.DeleteAccount(" "));
  ASSERT_EQ(0, users.ListExpiry(expiry));
  EXPECT_EQ(1u, expiry.size());
}

TEST_F(UserBaseTest, ListExpiryStopsWhenTheServerStops) {
  ASSERT_EQ(0, Add("a", "pw"));
  ASSERT_EQ(0, Add("b", "pw"));
  std::vector<UserExpiryInfo> expiry;
  // ServerStopping is reset before the emptiness check, so a failing expectation cannot leave it
  // set for later tests.
  ServerStopping = true;
  EXPECT_EQ(0, users.ListExpiry(expiry));
  ServerStopping = false;
  EXPECT_TRUE(expiry.empty());
}

// Six threads add the same name at once, and exactly one may succeed. Each thread releases its own
// database context before it ends.
TEST_F(UserBaseTest, ConcurrentAddsOfOneNameLeaveOneAccount) {
  constexpr int kThreads = 6;
  std::atomic<int> added{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      SmartRef<UserItem> item(new UserItem());
      item->SetName("same");
      item->SetPassword("pw");
      int rc = users.AddAccount(item.Get());
      (rc == 0 ? added : refused)++;
      ReleaseDatabaseContext();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(1, added.load());
  EXPECT_EQ(kThreads - 1, refused.load());
  GenericDatabaseItemArray list;
  ASSERT_EQ(0, users.LoadAllShared(list));
  EXPECT_EQ(1u, list.Count());
}

}  // namespace
