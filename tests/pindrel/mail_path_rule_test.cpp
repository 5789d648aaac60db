// Which mail folders a member of the administrators' group may give a site: only one the group could
// make itself, since the engine makes it as root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "Ostrel/server/SiteServer.h"
#include "Pindrel/MailPathRule.h"
#include "support/ScopedTempDir.h"

namespace {

constexpr gid_t kGroup = 45678;  // the administrators' group of the test

TEST(MailPathRule, OnlyFoldersTheGroupCouldMake) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders another group";
  ScopedTempDir dir;
  auto folder = [&](const char* name, gid_t group, mode_t mode) {
    const std::string path = dir.path() + "/" + name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(::chown(path.c_str(), 0, group), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string groups = folder("groups", kGroup, 0770);
  const std::string readOnly = folder("readonly", kGroup, 0750);
  const std::string rootOnly = folder("rootonly", 0, 0700);
  const std::string everybody = folder("everybody", 0, 01777);
  const std::string file = dir.path() + "/file";
  std::ofstream(file) << "x";
  const struct {
    std::string path;
    bool allowed;
  } cases[] = {
      {groups, true},
      {groups + "/site/mail/", true},
      {readOnly + "/site", false},
      {readOnly, false},
      {rootOnly + "/site", false},
      {rootOnly, false},
      {everybody + "/site", true},
      {file + "/site", false},
      {groups + "/../rootonly/site", false},
      {"relative/site", false},
      {"", false},
      {"/root/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pindrel::GroupCouldCreateFolder(c.path, kGroup), c.allowed) << c.path;
  // Another group's folder is not the administrators' one.
  EXPECT_FALSE(pindrel::GroupCouldCreateFolder(groups + "/site", kGroup + 1));
}

TEST(MailPathRule, CallersOtherThanRootKeepToTheRule) {
  const uid_t member = 45679;
  ASSERT_NE(member, ::geteuid());
  // Root and the loader's own user may give any folder.
  EXPECT_TRUE(pindrel::MailPathAllowed(0, "/root/x", "", "vhSite"));
  EXPECT_TRUE(pindrel::MailPathAllowed(::geteuid(), "/root/x", "", "vhSite"));
  // A member keeps the site's path, the default one or none; a folder the group could not make is
  // refused.
  EXPECT_TRUE(pindrel::MailPathAllowed(member, "/srv/mail/a", "/srv/mail/a", "vhSite"));
  EXPECT_TRUE(pindrel::MailPathAllowed(member, DefaultMailFolder("vhSite"), "/srv/mail/a", "vhSite"));
  EXPECT_TRUE(pindrel::MailPathAllowed(member, "", "/srv/mail/a", "vhSite"));
  EXPECT_FALSE(pindrel::MailPathAllowed(member, "/root/x", "", "vhSite"));
  EXPECT_FALSE(pindrel::MailPathAllowed(member, "/root/x", "/root/y", "vhSite"));
}

}  // namespace
