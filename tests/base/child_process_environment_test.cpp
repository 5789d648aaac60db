// A child process's extra environment: entries are added, an entry replaces an inherited one of the
// same name (and only that one), and none of them appears among the arguments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ChildProcessRedirection.h"

TEST(ChildProcessEnvironment, EntriesAreAddedOrReplaceTheInheritedOnes) {
  ::setenv("QV_ENV_KEPT", "inherited", 1);
  ::setenv("QV_ENV_SECRET", "old", 1);
  ::setenv("QV_ENV_SECRETX", "prefix-kept", 1);
  ChildProcessRedirection child;
  ASSERT_NE(child.Launch("/bin/sh", "-c \"echo $QV_ENV_KEPT $QV_ENV_SECRET $QV_ENV_SECRETX $QV_ENV_NEW $#\"",
                         {"QV_ENV_SECRET=new value", "QV_ENV_NEW=added"}),
            0);
  child.CloseInput();
  std::string out;
  ASSERT_EQ(child.ReadOutput(out), 0);
  int status = 0;
  ASSERT_EQ(child.Wait(&status, 10000), 0);
  EXPECT_EQ(out, "inherited new value prefix-kept added 0\n");
  EXPECT_EQ(child.CommandLine().find("new value"), std::string::npos);
  ::unsetenv("QV_ENV_KEPT");
  ::unsetenv("QV_ENV_SECRET");
  ::unsetenv("QV_ENV_SECRETX");
}
