// brondel: the administration console of Quorvex.
//
//   brondel [--host H] [--port P] [--key-file F] [HOST[:PORT] | HEXADDRESS]
//
// Starts with the About box as a splash, then shows the main window and the connection dialog preset
// with the given server. The administration-link key comes from --key-file, else from the
// installation's key file (on the server itself).
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>

#include "Brondel/app/CAboutDlg.h"
#include "Brondel/app/CMainFrame.h"
#include "Brondel/app/ConsoleTranslations.h"
#include "Brondel/app/ConsoleUi.h"
#include "Brondel/app/StartupArgs.h"
#include "WinsockApi.h"

namespace {

const char kUsage[] =
    "usage: brondel [--host H] [--port P] [--key-file F] [HOST[:PORT] | HEXADDRESS]\n"
    "  --host H, --port P   the server to preset in the connection dialog (port 2417 by default)\n"
    "  --key-file F         the administration-link key (default: the installation's key file)\n";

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
  std::fprintf(stderr, "brondel: the display cannot be reached (DISPLAY=%s, WAYLAND_DISPLAY=%s): no window system answered there\n",
               display.isEmpty() ? "unset" : display.constData(), wayland.isEmpty() ? "unset" : wayland.constData());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // The command line is read before any window system is touched: --help and usage errors work
  // without a display.
  QStringList args;
  for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  StartupOptions options;
  QString error;
  if (ParseConsoleArguments(args, options, error) != 0) {
    std::fprintf(stderr, "brondel: %s\n%s", qPrintable(error), kUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // Without a display Qt would abort the program; say why instead, as the client kit does.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "brondel: no display to show the console on (DISPLAY and WAYLAND_DISPLAY are not set)\n%s",
                 kUsage);
    return 1;
  }

  g_qtHandler = qInstallMessageHandler(StartMessage);
  QApplication app(argc, argv);
  qInstallMessageHandler(g_qtHandler);
  QApplication::setOrganizationName(QStringLiteral("Quorvex3"));
  QApplication::setApplicationName(QStringLiteral("Brondel"));
  QApplication::setApplicationVersion(QStringLiteral("3.00"));

  QtConsoleUi ui;
  if (InitNetworkLibraries() == 0) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Fatal Error"),
                    QStringLiteral("Cannot initialize TCP/IP subsystem"));
    box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
    box.exec();
    return 1;
  }
  QTranslator translator;
  LoadConsoleTranslation(app, translator);

  CMainFrame frame(ui, options);
  frame.setGeometry(CMainFrame::StartGeometry(QGuiApplication::primaryScreen()->availableGeometry()));

  // The About box stands as the splash for a second, then the window and the connection dialog.
  CAboutDlg splash(&ui);
  splash.show();
  QTimer::singleShot(1000, &frame, [&] {
    splash.close();
    frame.show();
    QMetaObject::invokeMethod(
        &frame, [&] { frame.RunCommand(CMainFrame::kStartupConnect); }, Qt::QueuedConnection);
  });
  return app.exec();
}
