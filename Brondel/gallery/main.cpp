// brondel-gallery OUTDIR: renders the console's main window, each navigation view and the dialogs of
// the console from fixture data into PNG files in OUTDIR, in the offscreen platform, for people to
// look at. Nothing connects to a server.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QPixmap>
#include <QStatusBar>
#include <cstdio>

#include "Brondel/gallery/GalleryPicture.h"
#include "Brondel/app/CAboutDlg.h"
#include "Brondel/app/CChangeAdmPasswdDlg.h"
#include "Brondel/app/CMainFrame.h"
#include "Brondel/app/ConsoleUi.h"
#include "Brondel/app/DlgAskHost.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/gallery/MailServicesGallery.h"
#include "Brondel/gallery/MailingListsGallery.h"
#include "Brondel/gallery/RobotsGallery.h"
#include "Brondel/gallery/SheetsGallery.h"
#include "Brondel/views/CMainView.h"
#include "Brondel/views/CSelectorWnd.h"
#include "Brondel/views/FuncPanel.h"
#include "Brondel/views/TreeItemInfo.h"

// Brondel/gallery/MailboxGallery.cpp: the mailbox and virtual-host views, the mailbox sheet, their dialogs.
bool RenderMailboxViews(const QDir& dir);

namespace {

// Answers every question at once: no dialog is ever shown.
class GalleryUi : public ConsoleUi {
 public:
  // Every question is answered No, so a command that asks for confirmation goes no further.
  QMessageBox::StandardButton Message(QWidget*, QMessageBox::Icon, const QString&, const QString&,
                                      QMessageBox::StandardButtons) override {
    return QMessageBox::No;
  }
  // Declining the host and password prompts means no command ever opens a connection.
  bool AskHost(QWidget*, AskHostRequest&) override { return false; }
  bool AskAdminPassword(QWidget*, AdminPasswordRequest&) override { return false; }
  bool ChooseFont(QWidget*, QFont&) override { return false; }
  void ShowAbout(QWidget*) override {}
  bool OpenUrl(const QUrl&) override { return true; }
  void BeginWait() override {}
  void EndWait() override {}
};

}  // namespace

int main(int argc, char** argv) {
  // Help is printed only when it is the sole argument; any other count falls through to the usage
  // error.
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::puts("usage: brondel-gallery OUTDIR\n  renders the console's windows to OUTDIR/*.png");
    return 0;
  }
  // Exit codes: 2 for a usage error, 1 when OUTDIR cannot be made or any picture fails, and 0
  // otherwise.
  if (argc != 2) {
    std::fputs("usage: brondel-gallery OUTDIR\n", stderr);
    return 2;
  }
  // This must run before QApplication is constructed. A platform the caller already chose is kept;
  // offscreen is used only when none is set.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setApplicationVersion(QStringLiteral("3.00"));
  QDir dir(QString::fromLocal8Bit(argv[1]));
  // mkpath(".") creates OUTDIR along with any missing parent directories.
  if (!dir.mkpath(QStringLiteral("."))) {
    std::fprintf(stderr, "brondel-gallery: cannot create %s\n", argv[1]);
    return 1;
  }

  GalleryUi ui;
  // Default StartupOptions, so the frame starts without a preset server.
  CMainFrame frame(ui, StartupOptions());
  frame.resize(CMainFrame::StartSize(1024));
  bool ok = SaveGalleryPicture(frame, dir, QStringLiteral("main-window"));
  // Each navigation node is opened in turn and the whole frame is pictured with that view showing.
  for (int id : FuncPanel::kNodeIds) {
    frame.OnNavigate(id);
    // The selectors get a few fixture entries in their choice boxes.
    if (auto* selector = qobject_cast<CSelectorWnd*>(frame.Panel().Node(id)->View())) {
      selector->AddChoice(QStringLiteral("sales.example.test"), 3);
      selector->AddChoice(QStringLiteral("example.test"), 1);
      selector->AddChoice(QStringLiteral("support.example.test"), 2);
    }
    // The file name is the node's string lowercased with spaces turned into dashes; for example,
    // Virtual Hosts becomes view-virtual-hosts.
    QString name =
        QString::fromUtf8(LoadStringOrUnknown(id)).toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
    ok = SaveGalleryPicture(frame, dir, QStringLiteral("view-%1").arg(name)) && ok;
  }
  frame.OnNavigate(1509);
  // The view of node 1509 is used without a null check, so this node's view must be a
  // CSelectorWnd.
  auto* hosts = qobject_cast<CSelectorWnd*>(frame.Panel().Node(1509)->View());
  // Index 0 picks the first entry in the choice box before Go, so the picture shows that host's
  // mailboxes.
  hosts->ChoiceBox()->setCurrentIndex(0);
  hosts->Go();
  ok = SaveGalleryPicture(frame, dir, QStringLiteral("view-virtual-hosts-mailboxes")) && ok;

  DlgAskHost ask;
  AskHostRequest request;
  request.address = QStringLiteral("mail.example.test:2417");
  request.recent = {QStringLiteral("mail.example.test:2417"), QStringLiteral("10.0.0.25"),
                    QStringLiteral("backup.example.test:2500")};
  ask.SetRequest(request);
  ok = SaveGalleryPicture(ask, dir, QStringLiteral("dialog-connect")) && ok;
  CChangeAdmPasswdDlg password;
  ok = SaveGalleryPicture(password, dir, QStringLiteral("dialog-admin-password")) && ok;
  CAboutDlg about(&ui);
  ok = SaveGalleryPicture(about, dir, QStringLiteral("dialog-about")) && ok;
  // The settings sheets share ui, so their questions get the same No answers as above.
  ok = RenderSettingsSheets(dir, ui) && ok;
  ok = RenderMailServiceViews(dir) && ok;
  ok = RenderMailboxViews(dir) && ok;
  ok = RenderRobotViews(dir) && ok;
  ok = RenderMailingListViews(dir) && ok;
  return ok ? 0 : 1;
}
