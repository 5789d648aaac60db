// The account helper's failure signals as the engine reads them: a user list the helper could not
// read and a group query that failed are reported as failures, never as "no users" or "not a
// member"; without the helper the user list is a failure too, and every account is entitled.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "AccountHelperApi.h"

namespace {

int gMemberAnswer = 0;
uint32_t gListCount = 0;

int FakeIsMember(const char16_t*, const char*, const char*) { return gMemberAnswer; }

void FakeGetUsersList(const char16_t*, uint32_t* count, void** block) {
  *count = gListCount;
  *block = nullptr;
  if (gListCount == 0 || gListCount == kAccountListFailed) return;
  // One user, "bob", in the helper's block layout.
  const size_t size = sizeof(char16_t*) + 4 * sizeof(char16_t);
  auto* memory = static_cast<char*>(std::calloc(1, size));
  auto* name = reinterpret_cast<char16_t*>(memory + sizeof(char16_t*));
  std::memcpy(name, u"bob", 4 * sizeof(char16_t));
  *reinterpret_cast<char16_t**>(memory) = name;
  *block = memory;
}

class AccountHelperFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = AccountHelperApi;
    AccountHelperApi = {};
  }
  void TearDown() override { AccountHelperApi = saved_; }
  AccountHelperFunctions saved_;
};

TEST_F(AccountHelperFailures, UserListResults) {
  std::vector<std::string> names{"kept"};
  EXPECT_EQ(ListWindowsUsers(u"HOST", names), -1) << "no helper: the list cannot be read";
  EXPECT_EQ(names, std::vector<std::string>{"kept"});

  AccountHelperApi.WinGetUsersList = FakeGetUsersList;
  struct Case {
    uint32_t count;
    int result;
    std::vector<std::string> names;
  } cases[] = {
      {1, 0, {"bob"}},
      {0, 0, {}},
      {kAccountListFailed, -1, {}},
  };
  for (const Case& c : cases) {
    gListCount = c.count;
    names.clear();
    EXPECT_EQ(ListWindowsUsers(u"HOST", names), c.result) << c.count;
    EXPECT_EQ(names, c.names) << c.count;
    std::set<std::string> set{"stale"};
    EXPECT_EQ(ListWindowsUsersToSet(u"HOST", set), c.result) << c.count;
    EXPECT_EQ(set.size(), c.names.size()) << c.count;
  }
}

TEST_F(AccountHelperFailures, EntitlementResults) {
  EXPECT_EQ(MailboxEntitlement(u"HOST", "bob", 0), 1) << "no helper: everyone is entitled";
  AccountHelperApi.WinIsLocalGroupMember = FakeIsMember;
  struct Case {
    uint32_t flags;
    int answer;
    int entitled;
  } cases[] = {
      {0, 1, 1},
      {0, 0, 0},
      {0, -1, -1},
      {kSysFlagExcludeNoMailboxGroup, 0, 1},
      {kSysFlagExcludeNoMailboxGroup, 1, 0},
      {kSysFlagExcludeNoMailboxGroup, -1, -1},
  };
  for (const Case& c : cases) {
    gMemberAnswer = c.answer;
    EXPECT_EQ(MailboxEntitlement(u"HOST", "bob", c.flags), c.entitled) << c.flags << " " << c.answer;
    EXPECT_EQ(AccountHasMailbox(u"HOST", "bob", c.flags), c.entitled == 1) << c.flags << " " << c.answer;
  }
}

}  // namespace
