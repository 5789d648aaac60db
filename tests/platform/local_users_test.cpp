// The user account lookup: its three answers (there, surely not there, cannot tell) over a replaced
// lookup, the buffer grown for a large entry, and the machine's own name service for the plain cases.
#include <gtest/gtest.h>
#include <pwd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/accounts/LocalUsers.h"

namespace {

// What the replaced lookup answers: its result code, whether it gives an entry, and the smallest
// buffer it takes (ERANGE below it).
struct Answer {
  int rc;
  bool entry;
  size_t needs;
};
Answer gAnswer;
std::vector<size_t> gSizes;

int FakeLookup(const char* /*name*/, passwd* entry, char* /*buffer*/, size_t size, passwd** result) {
  gSizes.push_back(size);
  *result = nullptr;
  if (size < gAnswer.needs) return ERANGE;
  if (gAnswer.entry) *result = entry;
  return gAnswer.rc;
}

class LocalUsers : public ::testing::Test {
 protected:
  void TearDown() override { accounts::SetUserLookup(nullptr); }
};

TEST_F(LocalUsers, OnlyALookupThatFoundNoEntryIsNoUser) {
  struct Case {
    const char* what;
    Answer answer;
    int result, error;
  };
  const Case cases[] = {
      {"found", {0, true, 0}, 1, 0},
      {"no entry", {0, false, 0}, 0, 0},
      {"no memory", {ENOMEM, false, 0}, -1, ENOMEM},
      {"an I/O error", {EIO, false, 0}, -1, EIO},
      {"no descriptor left", {EMFILE, false, 0}, -1, EMFILE},
      {"a service that could not be asked", {ENOENT, false, 0}, -1, ENOENT},
      {"a large entry: the buffer grows", {0, true, 100000}, 1, 0},
      {"an entry too large for any buffer", {0, true, size_t(1) << 30}, -1, ERANGE},
  };
  accounts::SetUserLookup(FakeLookup);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gAnswer = c.answer;
    gSizes.clear();
    errno = 0;
    EXPECT_EQ(accounts::UserExists("erin"), c.result);
    if (c.result < 0) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_GE(gSizes.back(), std::min(c.answer.needs, size_t(1) << 22));
  }
}

TEST_F(LocalUsers, TheMachinesNameService) {
  EXPECT_EQ(accounts::UserExists("root"), 1);
  EXPECT_EQ(accounts::UserExists("no-such-user-qv"), 0);
}

}  // namespace
