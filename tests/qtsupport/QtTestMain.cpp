// main() of the Qt test programs: GoogleTest inside a QApplication on the offscreen platform, with the
// per-user settings (QSettings) in a temporary folder so that tests never read or write the user's own,
// and a runtime folder of their own when the environment has none (ctest, a build machine).
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir settingsDir;
  if (!settingsDir.isValid()) return 1;
  qputenv("XDG_CONFIG_HOME", settingsDir.path().toLocal8Bit());
  // Qt wants XDG_RUNTIME_DIR (owner-only, as QTemporaryDir makes it) and warns on every start without it.
  QTemporaryDir runtimeDir;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    if (!runtimeDir.isValid()) return 1;
    qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toLocal8Bit());
  }
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
