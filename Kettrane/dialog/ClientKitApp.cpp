// ClientKitApp: the kit's start.
#include "Kettrane/dialog/ClientKitApp.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "Kettrane/core/DesktopMenuGroup.h"
#include "Kettrane/core/KitCommandLine.h"
#include "Kettrane/core/KitSubmit.h"
#include "Kettrane/dialog/ClientKitDialog.h"
#include "Kettrane/dialog/KitPrompter.h"

namespace {

QtMessageHandler g_qtHandler = nullptr;

// Qt ends the program with abort() when the display it was given cannot be opened (a dead X server or
// Wayland socket, common after an ssh logout); while the application starts, that is said and the
// program ends with 1 instead, as without any display.
void StartMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (g_qtHandler) g_qtHandler(type, context, message);
    return;
  }
  const QByteArray display = qgetenv("DISPLAY"), wayland = qgetenv("WAYLAND_DISPLAY");
  std::fprintf(stderr, "kettrane: the display cannot be reached (DISPLAY=%s, WAYLAND_DISPLAY=%s): no window system answered there\n",
               display.isEmpty() ? "unset" : display.constData(), wayland.isEmpty() ? "unset" : wayland.constData());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

QString ClientKitApp::LoadTranslation(QTranslator& translator, const QString& programFolder,
                                      const QString& localeName) {
  for (const std::string& file : KitTranslationFiles(programFolder.toStdString(), localeName.toStdString())) {
    const QString path = QString::fromStdString(file);
    if (QFileInfo(path).isFile() && translator.load(path)) return path;
  }
  return {};
}

int ClientKitApp::Run(int argc, char** argv) {
  // The menu group is written or removed without starting the user interface; a failure says why.
  std::string why;
  switch (KitCommandOf(argc, argv)) {
    case KitCommand::Setup:
      if (DesktopMenuGroup(DesktopMenuPaths::FromEnvironment()).Create(KitProgramPath(), &why) == 0) return 0;
      std::fprintf(stderr, "kettrane: setup: %s\n", why.c_str());
      return 1;
    case KitCommand::Remove:
      if (DesktopMenuGroup(DesktopMenuPaths::FromEnvironment()).Delete(&why) == 0) return 0;
      std::fprintf(stderr, "kettrane: remove: %s\n", why.c_str());
      return 1;
    case KitCommand::Help:
      std::fputs(kKitUsage, stdout);
      return 0;
    case KitCommand::UsageError: {
      std::string given;
      for (int i = 1; i < argc; ++i) given += std::string(i > 1 ? " " : "") + argv[i];
      std::fprintf(stderr, "kettrane: unknown command: %s\n%s", given.c_str(), kKitUsage);
      return 2;
    }
    case KitCommand::ShowDialog: break;
  }
  // Without a display Qt would abort the program; say why instead.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "kettrane: no display to show the dialog on (DISPLAY and WAYLAND_DISPLAY are not set)\n%s",
                 kKitUsage);
    return 1;
  }

  g_qtHandler = qInstallMessageHandler(StartMessage);
  QApplication app(argc, argv);
  qInstallMessageHandler(g_qtHandler);
  const std::string program = KitProgramPath();
  const QString folder =
      program.empty() ? QString() : QFileInfo(QString::fromStdString(program)).absolutePath();
  const QString locale = QLocale::system().name();
  QTranslator kit;
  if (!LoadTranslation(kit, folder, locale).isEmpty()) app.installTranslator(&kit);
  // Qt's own texts (the Yes and No buttons) from Qt's installed translations folder.
  QTranslator qt;
  if (qt.load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"),
              QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    app.installTranslator(&qt);

  KitNetworkOperations operations;
  QtKitPrompter prompter;
  ClientKitDialog dialog(operations, prompter);
  dialog.exec();
  return 0;
}
