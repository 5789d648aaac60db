// ConsoleUi and its real implementation QtConsoleUi (see the header).
#include "Brondel/app/ConsoleUi.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFontDialog>
#include <QUrl>

#include "Brondel/app/CAboutDlg.h"
#include "Brondel/app/CChangeAdmPasswdDlg.h"
#include "Brondel/app/DlgAskHost.h"
#include "Brondel/app/ServerHistory.h"
#include "Brondel/controls/UiHelpers.h"

namespace {

// An information box under the main window's title.
void Say(ConsoleUi& ui, QMessageBox::Icon icon, const QString& text) {
  // Without a main window, the box has no parent and an empty caption.
  ui.Message(ui.MainWindow(), icon, ui.MainWindow() ? ui.MainWindow()->windowTitle() : QString(), text);
}

}  // namespace

bool ConsoleUi::OpenOrSay(const QUrl& url) {
  if (OpenUrl(url)) return true;
  // A local file is shown by its path, anything else by its full URL.
  const QString shown = url.isLocalFile() ? url.toLocalFile() : url.toString();
  Say(*this, QMessageBox::Warning, QObject::tr("Nothing on this desktop could open \"%1\".").arg(shown));
  return false;
}

QString ConsoleUi::ManualPath() const {
  // An explicitly set manual folder wins. Otherwise the manual is looked for beside the program.
  const QString folder = m_manualFolder.isEmpty() ? QCoreApplication::applicationDirPath() : m_manualFolder;
  return folder + QStringLiteral("/Quorvex3 Manual.pdf");
}

void ConsoleUi::OpenManual() {
  const QString path = ManualPath();
  // Checked first so that a missing manual gets its own message instead of a failed open.
  if (!QFileInfo(path).isFile()) {
    Say(*this, QMessageBox::Information,
        QObject::tr("The manual is not installed: there is no \"%1\".").arg(path));
    return;
  }
  OpenOrSay(QUrl::fromLocalFile(path));
}

void ConsoleUi::OpenWebPage() {
  const QString page = CAboutDlg::WebPage();
  // An empty setting means there is no page, and the message names the settings file where it
  // would go.
  if (page.isEmpty()) {
    Say(*this, QMessageBox::Information,
        QObject::tr("No web page is set: the console's setting \"WebPage\" (in %1) names it.")
            .arg(ConsoleSettingsStore().fileName()));
    return;
  }
  OpenOrSay(QUrl(page));
}

void ConsoleUi::ShowError(int textId, int captionId) {
  MessageBoxById(*this, textId, m_mainWindow, captionId, QMessageBox::Critical);
}

QMessageBox::StandardButton MessageBoxById(ConsoleUi& ui, int textId, QWidget* parent, int captionId,
                                           QMessageBox::Icon icon, QMessageBox::StandardButtons buttons) {
  // The caption is the string for captionId when that is nonzero, else the main window's title,
  // else empty.
  QString caption;
  if (captionId != 0) {
    caption = LoadStringOrUnknownQ(captionId);
  } else if (ui.MainWindow()) {
    caption = ui.MainWindow()->windowTitle();
  }
  // A null parent falls back to the main window.
  return ui.Message(parent ? parent : ui.MainWindow(), icon, caption, LoadStringOrUnknownQ(textId), buttons);
}

QMessageBox::StandardButton QtConsoleUi::Message(QWidget* parent, QMessageBox::Icon icon,
                                                 const QString& caption, const QString& text,
                                                 QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, caption, text, buttons, parent);
  // exec returns the standard button pressed, which is cast back to its enum.
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

bool QtConsoleUi::AskHost(QWidget* parent, AskHostRequest& request) {
  DlgAskHost dialog(parent);
  dialog.SetRequest(request);
  // The request is overwritten only on OK, so a cancelled dialog leaves the caller's request as it
  // was.
  if (dialog.exec() != QDialog::Accepted) return false;
  request = dialog.Request();
  return true;
}

bool QtConsoleUi::AskAdminPassword(QWidget* parent, AdminPasswordRequest& request) {
  CChangeAdmPasswdDlg dialog(parent);
  if (dialog.exec() != QDialog::Accepted) return false;
  // As in AskHost, the request is copied back only when the dialog is accepted.
  request = dialog.Request();
  return true;
}

bool QtConsoleUi::ChooseFont(QWidget* parent, QFont& font) {
  bool ok = false;
  const QFont chosen = QFontDialog::getFont(&ok, font, parent);
  // The font passed in changes only when the user confirms.
  if (ok) font = chosen;
  return ok;
}

void QtConsoleUi::ShowAbout(QWidget* parent) {
  // Passes itself as the ConsoleUi, so the dialog's link opens through OpenOrSay.
  CAboutDlg dialog(this, parent);
  dialog.exec();
}

bool QtConsoleUi::OpenUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

// Qt keeps override cursors on a stack, so each BeginWait must be matched by exactly one EndWait.
void QtConsoleUi::BeginWait() { QApplication::setOverrideCursor(Qt::WaitCursor); }

void QtConsoleUi::EndWait() { QApplication::restoreOverrideCursor(); }
