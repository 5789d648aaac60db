// Local groups: lookup without regard to case, membership, and creation through a fake group tool
// (the machine's real groups are only read, never changed).
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/accounts/LocalGroups.h"
#include "support/FileText.h"
#include "support/ScopedTempDir.h"

namespace {

TEST(LocalGroups, NamesAreLowerCaseAndChecked) {
  EXPECT_EQ(accounts::GroupName("HASMAILBOX"), "hasmailbox");
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {{"hasmailbox", true}, {"NOMAILBOX", true}, {"quorvex-adm", true}, {"_x", true},
               {"", false},          {"-rf", false},      {"9group", false},     {"a b", false},
               {"a;b", false},       {"../x", false},     {"abcdefghijklmnopqrstuvwxyz0123456", false}};
  for (const Case& c : cases) EXPECT_EQ(accounts::IsValidGroupName(c.name), c.valid) << c.name;
}

TEST(LocalGroups, FindsAGroupWhateverTheCaseAndTellsMembership) {
  // The root group exists on every machine this runs on.
  auto root = accounts::FindGroup("ROOT");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "root");
  EXPECT_EQ(root->gid, 0u);
  EXPECT_FALSE(accounts::FindGroup("no-such-group-qv"));
  EXPECT_FALSE(accounts::FindGroup("bad name"));

  EXPECT_TRUE(accounts::IsUserInGroup(0, 0, 0));
  EXPECT_TRUE(accounts::IsUserInGroup(12345, 777, 777));  // by the peer's own group
  if (group* nogroup = ::getgrnam("nogroup")) {
    EXPECT_FALSE(accounts::IsUserInGroup(0, 0, nogroup->gr_gid));  // root is not listed there
  }
  EXPECT_FALSE(accounts::IsUserInGroup(4000000, 4000000, 0));  // no such user
}

class GroupToolTest : public ::testing::Test {
 protected:
  void TearDown() override { accounts::SetGroupAddProgram(""); }
  // A fake group tool that notes its arguments and exits with the code.
  void FakeTool(int code) {
    const std::string tool = dir_.file("groupadd");
    std::ofstream(tool) << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done >> " << log() << "\nexit "
                        << code << "\n";
    ::chmod(tool.c_str(), 0755);
    accounts::SetGroupAddProgram(tool);
  }
  std::string log() const { return dir_.file("calls.log"); }
  ScopedTempDir dir_;
};

TEST_F(GroupToolTest, CreatesAMissingGroupInLowerCase) {
  FakeTool(0);
  EXPECT_EQ(accounts::CreateGroup("QuorvexTestAdm"), 0);
  EXPECT_EQ(FileText(log()), "[quorvextestadm]\n");
}

TEST_F(GroupToolTest, AnExistingGroupOrABadNameRunsNoTool) {
  FakeTool(0);
  EXPECT_EQ(accounts::CreateGroup("Root"), 1);
  EXPECT_EQ(accounts::CreateGroup("a b"), -1);
  EXPECT_EQ(accounts::CreateGroup("-x"), -1);
  EXPECT_EQ(FileText(log()), "");
}

TEST_F(GroupToolTest, AFailingOrMissingToolIsAFailure) {
  FakeTool(9);
  EXPECT_EQ(accounts::CreateGroup("qvfailing"), -1);
  accounts::SetGroupAddProgram(dir_.file("missing"));
  EXPECT_EQ(accounts::CreateGroup("qvfailing"), -1);
}

}  // namespace
