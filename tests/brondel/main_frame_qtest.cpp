// The console's main window in the offscreen platform.
#include <gtest/gtest.h>

#include "Brondel/app/CMainFrame.h"

namespace {

TEST(MainFrame, OpensWithTheConsoleTitle) {
  CMainFrame frame;
  frame.show();
  EXPECT_EQ(frame.windowTitle(), QStringLiteral("Brondel: Console of Quorvex"));
  EXPECT_TRUE(frame.isVisible());
}

}  // namespace
