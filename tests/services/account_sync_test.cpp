// The account synchronisation over a fake directory of users: the comparison's edge cases (names in
// capitals, hand-made and synchronised mailboxes, the two group rules), the pass's switches
// (SystemFlags 0x800 and 0x10), deletions that release the mailbox's mail, failures of the user
// list, a group query, the name service or the mailbox table, and answers that only look empty, that
// change nothing; many deletions held until confirmed; hand-made mailboxes enabled again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MailServiceItems.h"
#include "MessageId.h"
#include "POBox.h"
#include "SystemFlags.h"
#include "UserBase.h"
#include "Ostrel/services/AutoSyncAccounts.h"
#include "Ostrel/services/MboxAliasService.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "support/SpinWait.h"
#include "support/engine/EngineFixture.h"

namespace {

// Users with the groups they are in; a switch makes the list or the group queries fail.
class FakeDirectory : public AccountDirectory {
 public:
  struct User {
    std::string name;
    bool hasMailbox = false;  // member of HASMAILBOX
    bool noMailbox = false;   // member of NOMAILBOX
  };
  // Read by the synchronisation's thread in the thread test.
  std::mutex lock;
  std::vector<User> users;
  bool listFails = false;
  std::string groupFailsFor;  // a user whose group query fails
  // The name service's answer for a user by name, when it differs from the list: 1 there though not
  // listed, -1 the lookup fails with lookupError.
  std::map<std::string, int> lookups;
  int lookupError = EIO;
  std::vector<std::string> asked;  // the users looked up by name
  std::string nameServiceDown;     // why the name service does not answer; empty: it does

  void SetUsers(std::vector<User> list) {
    std::lock_guard<std::mutex> hold(lock);
    users = std::move(list);
  }
  int ListUsers(std::vector<std::string>& names) override {
    std::lock_guard<std::mutex> hold(lock);
    if (listFails) return -1;
    for (const User& u : users) names.push_back(u.name);
    return 0;
  }
  int Entitled(const std::string& user, uint32_t flags) override {
    std::lock_guard<std::mutex> hold(lock);
    if (user == groupFailsFor) return -1;
    for (const User& u : users)
      if (u.name == user) return (flags & kSysFlagExcludeNoMailboxGroup) ? !u.noMailbox : u.hasMailbox;
    return 0;
  }
  int UserExists(const std::string& user) override {
    std::lock_guard<std::mutex> hold(lock);
    asked.push_back(user);
    if (auto it = lookups.find(user); it != lookups.end()) {
      if (it->second < 0) errno = lookupError;
      return it->second;
    }
    for (const User& u : users)
      if (u.name == user) return 1;
    return 0;
  }
  int CheckNameService(std::string& why) override {
    std::lock_guard<std::mutex> hold(lock);
    why = nameServiceDown;
    return why.empty() ? 0 : -1;
  }
};

constexpr int32_t kCreated = kUserWindowsAuth | kUserWindowsExtra;  // 24

class AccountSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory = std::make_shared<FakeDirectory>();
    sync = SmartRef<AutoSyncAccounts>(new AutoSyncAccounts(engine.Agent()));
    sync->SetDirectory(directory);
    SetFlags(kSysFlagSyncWindowsAccounts | kSysFlagWindowsAuth);
  }
  void SetFlags(uint32_t flags) {
    engine.ChangeSettings([flags](VirtualAgentParameters& p) { p.SystemFlags = int32_t(flags); });
  }
  void AddMailbox(const char* name, int32_t flags) {
    ASSERT_EQ(engine.AddMailbox(name, "pw", 0), 0) << name;
    if (flags) {
      ASSERT_EQ(engine->Accounts().SetFlags(name, flags, flags), 0) << name;
    }
  }
  std::map<std::string, int32_t> Mailboxes() {
    std::map<std::string, int32_t> map;
    EXPECT_EQ(engine->Accounts().LoadNameFlags(map), 0);
    return map;
  }

  EngineFixture engine;
  std::shared_ptr<FakeDirectory> directory;
  SmartRef<AutoSyncAccounts> sync;
};

TEST_F(AccountSyncTest, EdgeCasesOfOnePass) {
  struct Case {
    const char* what;
    uint32_t flags;
    std::vector<FakeDirectory::User> users;
    std::map<std::string, int32_t> before;
    std::map<std::string, int32_t> after;
  };
  const uint32_t on = kSysFlagSyncWindowsAccounts | kSysFlagWindowsAuth;
  const Case cases[] = {
      {"switched off: nothing changes",
       kSysFlagWindowsAuth,
       {{"Alice", true, false}},
       {{"gone", kCreated}},
       {{"gone", kCreated}}},
      {"entitled user in capitals gets a lower-case mailbox",
       on,
       {{"Alice", true, false}},
       {},
       {{"alice", kCreated}}},
      {"without Windows authentication nothing is created",
       kSysFlagSyncWindowsAccounts,
       {{"Alice", true, false}},
       {},
       {}},
      {"a user outside HASMAILBOX gets none", on, {{"bob", false, true}}, {}, {}},
      {"created mailbox of a user who lost the group is deleted",
       on,
       {{"Alice", false, false}},
       {{"alice", kCreated}},
       {}},
      {"hand-made mailbox of a user who lost the group stays",
       on,
       {{"Alice", false, false}},
       {{"alice", kUserWindowsAuth}},
       {{"alice", kUserWindowsAuth}}},
      {"hand-made mailbox of a user who is gone is disabled, marked as the synchronisation's",
       on,
       {},
       {{"alice", kUserWindowsAuth}},
       {{"alice", kUserWindowsAuth | kUserDisabled | kUserSyncDisabled}}},
      {"hand-made mailbox disabled by hand of a user who is gone stays as it is",
       on,
       {},
       {{"alice", kUserWindowsAuth | kUserDisabled}},
       {{"alice", kUserWindowsAuth | kUserDisabled}}},
      {"created mailbox of a user who is gone is deleted", on, {}, {{"alice", kCreated}}, {}},
      {"a mailbox without Windows authentication is never touched, nor doubled",
       on,
       {{"Alice", true, false}},
       {{"alice", 0}},
       {{"alice", 0}}},
      {"an existing created mailbox of a user in capitals stays alone",
       on,
       {{"ALICE", true, false}},
       {{"alice", kCreated}},
       {{"alice", kCreated}}},
      {"NOMAILBOX rule: members lose created mailboxes, others are entitled",
       on | kSysFlagExcludeNoMailboxGroup,
       {{"Alice", false, false}, {"bob", false, true}},
       {{"bob", kCreated}},
       {{"alice", kCreated}}},
      {"mailboxes of other kinds are left alone",
       on,
       {},
       {{"carol", kUserForward}},
       {{"carol", kUserForward}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine->Accounts().DeleteAll();
    // zoe, entitled and with her mailbox, keeps every user list and the group from being empty.
    auto before = c.before, after = c.after;
    before["zoe"] = after["zoe"] = kCreated;
    auto users = c.users;
    users.push_back({"zoe", true, false});
    for (const auto& [name, flags] : before) AddMailbox(name.c_str(), flags);
    directory->SetUsers(users);
    SetFlags(c.flags);
    EXPECT_EQ(sync->RunPass(), (c.flags & kSysFlagSyncWindowsAccounts) ? AutoSyncAccounts::kPassDone
                                                                        : AutoSyncAccounts::kPassOff);
    EXPECT_EQ(Mailboxes(), after);
    // A second pass leaves the result as it is.
    sync->RunPass();
    EXPECT_EQ(Mailboxes(), after);
  }
}

TEST_F(AccountSyncTest, CreatedMailboxCarriesTheSynchronisedDefaults) {
  directory->SetUsers({{"Dave", true, false}});
  AccountSyncLists applied;
  ASSERT_EQ(sync->RunPass(&applied), AutoSyncAccounts::kPassDone);
  EXPECT_EQ(applied.add, std::vector<std::string>{"dave"});
  GenericDatabaseItemArray list;
  ASSERT_EQ(engine->PostOffice().ListAccounts(list), 0);
  ASSERT_EQ(list.Count(), 1u);
  auto* user = static_cast<UserItem*>(list.At(0));
  EXPECT_STREQ(user->user, "dave");
  EXPECT_STREQ(user->fullName, "Auto created");
  EXPECT_EQ(user->maxSize, -1);
  EXPECT_EQ(user->maxDay, -1);
  EXPECT_EQ(user->userFlag, kCreated);
  EXPECT_NE(user->userId, 0);
  // Windows authentication: no password of its own.
  EXPECT_EQ(engine->Accounts().CheckPassword("dave", "anything"), UserBase::kCheckWindows);
}

TEST_F(AccountSyncTest, NoMailboxIsCreatedOverAMailboxAlias) {
  SmartRef<MboxAliasItem> alias(new MboxAliasItem());
  alias->USER = strdup("gina");
  alias->SetForward("desk", "test.example");
  ASSERT_EQ(engine->Aliases().AddAlias(alias.Get()), 0);
  directory->SetUsers({{"Gina", true, false}, {"hal", true, false}});
  ASSERT_EQ(sync->RunPass(), AutoSyncAccounts::kPassDone);
  EXPECT_EQ(Mailboxes(), (std::map<std::string, int32_t>{{"hal", kCreated}}));
}

TEST_F(AccountSyncTest, DeletionReleasesTheMailboxMail) {
  AddMailbox("erin", kCreated);
  AddMailbox("zoe", kCreated);
  directory->SetUsers({{"zoe", true, false}});
  const MessageId id = engine.StoreMessage();
  ASSERT_EQ(engine->PostOffice().DeliverToMailbox("erin", id, 0, 0, false, [](int, const char*) {}), 0);
  char* path = id.FilePath();
  ASSERT_EQ(access(path, F_OK), 0);
  ASSERT_EQ(sync->RunPass(), AutoSyncAccounts::kPassDone);  // erin has no user any more
  EXPECT_EQ(Mailboxes(), (std::map<std::string, int32_t>{{"zoe", kCreated}}));
  EXPECT_NE(access(path, F_OK), 0) << "the message went with its last holder";
  std::free(path);
}

TEST_F(AccountSyncTest, FailuresChangeNothing) {
  const std::map<std::string, int32_t> before = {{"alice", kCreated}, {"bob", kUserWindowsAuth}};
  for (const auto& [name, flags] : before) AddMailbox(name.c_str(), flags);
  struct Case {
    const char* what;
    bool listFails;
    const char* groupFailsFor;
  } cases[] = {
      {"the user list cannot be read", true, ""},
      {"a group query fails", false, "zed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Had the pass gone on, alice would be deleted, bob disabled and zed added.
    directory->SetUsers({{"zed", true, false}});
    directory->listFails = c.listFails;
    directory->groupFailsFor = c.groupFailsFor;
    EXPECT_EQ(sync->RunPass(), AutoSyncAccounts::kPassFailed);
    EXPECT_EQ(Mailboxes(), before);
  }
}

TEST_F(AccountSyncTest, AnswersThatOnlyLookEmptyChangeNothing) {
  // A name service that cannot be asked answers "no entry": every user would look gone.
  const std::map<std::string, int32_t> before = {
      {"alice", kCreated}, {"bob", kUserWindowsAuth}, {"carol", kCreated}};
  for (const auto& [name, flags] : before) AddMailbox(name.c_str(), flags);
  const uint32_t on = kSysFlagSyncWindowsAccounts | kSysFlagWindowsAuth;
  struct Case {
    const char* what;
    uint32_t flags;
    std::vector<FakeDirectory::User> users;
    const char* nameServiceDown;
  } cases[] = {
      {"the name service does not answer", on, {}, "the lookup of the group hasmailbox found nothing"},
      {"the name service does not answer, though users are listed",
       on,
       {{"alice", true, false}},
       "the lookup of the user root failed"},
      {"an empty user list", on, {}, ""},
      {"an empty user list, everyone entitled", on | kSysFlagExcludeNoMailboxGroup, {}, ""},
      {"no user in the group",
       on,
       {{"alice", false, false}, {"bob", false, false}, {"carol", false, false}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetFlags(c.flags);
    directory->SetUsers(c.users);
    directory->nameServiceDown = c.nameServiceDown;
    sync->ConfirmDeletions();  // not even a confirmed pass
    EXPECT_EQ(sync->RunPass(), AutoSyncAccounts::kPassFailed);
    EXPECT_EQ(Mailboxes(), before);
  }
}

TEST_F(AccountSyncTest, ManyDeletionsAreHeldUntilConfirmed) {
  struct Case {
    size_t made, gone;
    bool held;
  } cases[] = {
      {1, 1, false}, {3, 1, false},  {10, 2, true}, {20, 2, false},
      {21, 3, true}, {60, 5, false}, {60, 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.gone) + " of " + std::to_string(c.made));
    engine->Accounts().DeleteAll();
    std::map<std::string, int32_t> all, kept;
    std::vector<FakeDirectory::User> users;
    for (size_t i = 0; i < c.made; ++i) {
      const std::string name = "m" + std::to_string(i);
      AddMailbox(name.c_str(), kCreated);
      all[name] = kCreated;
      if (i >= c.gone) {
        kept[name] = kCreated;
        users.push_back({name, true, false});
      }
    }
    if (users.empty()) users.push_back({"zoe", true, false});
    directory->SetUsers(users);
    if (!c.held) {
      EXPECT_EQ(sync->RunPass(), AutoSyncAccounts::kPassDone);
      EXPECT_EQ(Mailboxes().size(), kept.size() + (c.gone == c.made));
      continue;
    }
    EXPECT_EQ(sync->RunPass(), AutoSyncAccounts::kPassHeld);
    EXPECT_EQ(sync->RunPass(), AutoSyncAccounts::kPassHeld);
    EXPECT_EQ(Mailboxes(), all);
    sync->ConfirmDeletions();
    EXPECT_EQ(sync->RunPass(), AutoSyncAccounts::kPassDone);
    EXPECT_EQ(Mailboxes(), kept);
  }
  // The confirmation is the next pass's, used or not: here that pass has nothing to delete.
  sync->ConfirmDeletions();
  EXPECT_EQ(sync->RunPass(), AutoSyncAccounts::kPassDone);
  directory->SetUsers({{"m59", true, false}});
  EXPECT_EQ(sync->RunPass(), AutoSyncAccounts::kPassHeld);
  EXPECT_EQ(Mailboxes().size(), 54u);
}

TEST_F(AccountSyncTest, AHandMadeMailboxTheSynchronisationDisabledIsEnabledWhenItsUserIsBack) {
  AddMailbox("bob", kUserWindowsAuth);
  AddMailbox("carol", kUserWindowsAuth | kUserDisabled);  // disabled by hand
  AddMailbox("zoe", kCreated);
  const std::vector<FakeDirectory::User> everyone = {
      {"bob", false, false}, {"carol", false, false}, {"zoe", true, false}};
  using Map = std::map<std::string, int32_t>;
  directory->SetUsers({{"zoe", true, false}});
  ASSERT_EQ(sync->RunPass(), AutoSyncAccounts::kPassDone);
  EXPECT_EQ(Mailboxes(), (Map{{"bob", kUserWindowsAuth | kUserDisabled | kUserSyncDisabled},
                              {"carol", kUserWindowsAuth | kUserDisabled},
                              {"zoe", kCreated}}));
  AccountSyncLists applied;
  directory->SetUsers(everyone);
  ASSERT_EQ(sync->RunPass(&applied), AutoSyncAccounts::kPassDone);
  EXPECT_EQ(applied.enable, std::vector<std::string>{"bob"});
  EXPECT_EQ(Mailboxes(),
            (Map{{"bob", kUserWindowsAuth}, {"carol", kUserWindowsAuth | kUserDisabled}, {"zoe", kCreated}}));

  // Enabled by hand and disabled again by hand, the mailbox is no longer the synchronisation's.
  directory->SetUsers({{"zoe", true, false}});
  ASSERT_EQ(sync->RunPass(), AutoSyncAccounts::kPassDone);
  ASSERT_EQ(engine->Accounts().SetFlags("bob", kUserDisabled, 0), 0);
  ASSERT_EQ(engine->Accounts().SetFlags("bob", kUserDisabled, kUserDisabled), 0);
  directory->SetUsers(everyone);
  ASSERT_EQ(sync->RunPass(), AutoSyncAccounts::kPassDone);
  EXPECT_EQ(Mailboxes()["bob"], kUserWindowsAuth | kUserDisabled);
}

TEST_F(AccountSyncTest, AMailboxGoesOnlyWithAUserThatIsSurelyGone) {
  // Not listed, the user is asked for by name: one that is still there (a list that missed it) keeps
  // its mailbox; a lookup that fails (no memory, an I/O error, a name service away) changes nothing.
  struct Case {
    const char* what;
    std::map<std::string, int> lookups;
    int error;
    int result;
    std::map<std::string, int32_t> after;
  };
  const std::map<std::string, int32_t> before = {
      {"alice", kCreated}, {"bob", kUserWindowsAuth}, {"carol", kCreated}, {"dan", kCreated}};
  const Case cases[] = {
      {"surely gone: deleted and disabled",
       {},
       0,
       AutoSyncAccounts::kPassDone,
       {{"bob", kUserWindowsAuth | kUserDisabled | kUserSyncDisabled}, {"dan", kCreated}, {"zed", kCreated}}},
      {"still there though not listed: kept as they are",
       {{"alice", 1}, {"bob", 1}},
       0,
       AutoSyncAccounts::kPassDone,
       {{"alice", kCreated}, {"bob", kUserWindowsAuth}, {"dan", kCreated}, {"zed", kCreated}}},
      {"a lookup without memory", {{"bob", -1}}, ENOMEM, AutoSyncAccounts::kPassFailed, before},
      {"a lookup with an I/O error", {{"alice", -1}}, EIO, AutoSyncAccounts::kPassFailed, before},
      {"a lookup out of descriptors", {{"alice", -1}}, EMFILE, AutoSyncAccounts::kPassFailed, before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine->Accounts().DeleteAll();
    for (const auto& [name, flags] : before) AddMailbox(name.c_str(), flags);
    // carol lost the entitlement (deleted without a lookup), dan keeps his, zed is new.
    directory->SetUsers({{"carol", false, false}, {"dan", true, false}, {"zed", true, false}});
    directory->lookups = c.lookups;
    directory->lookupError = c.error;
    directory->asked.clear();
    sync->ConfirmDeletions();  // two of three made mailboxes go: the hold is tested apart
    EXPECT_EQ(sync->RunPass(), c.result);
    EXPECT_EQ(Mailboxes(), c.after);
    for (const std::string& name : directory->asked) EXPECT_TRUE(name == "alice" || name == "bob") << name;
  }
}

TEST_F(AccountSyncTest, WithoutTheHelperThePassChangesNothing) {
  // No helper is loaded in the tests: the user list cannot be read, which is not an empty list.
  sync->SetDirectory(nullptr);
  AddMailbox("alice", kCreated);
  EXPECT_EQ(sync->RunPass(), AutoSyncAccounts::kPassFailed);
  EXPECT_EQ(Mailboxes(), (std::map<std::string, int32_t>{{"alice", kCreated}}));
}

TEST_F(AccountSyncTest, TheThreadRunsAPassPerTrigger) {
  directory->SetUsers({{"frank", true, false}, {"zoe", true, false}});
  ASSERT_EQ(sync->StartService(), 0);
  EXPECT_TRUE(SpinUntil([&] { return Mailboxes().count("frank") == 1; }));
  directory->SetUsers({{"zoe", true, false}});
  sync->Trigger();
  EXPECT_TRUE(SpinUntil([&] { return Mailboxes().count("frank") == 0; }));
  EXPECT_TRUE(sync->StopAndWait(5000));
}

}  // namespace
