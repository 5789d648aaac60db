// ConsoleUi and its real implementation QtConsoleUi (see the header).
#include "Brondel/app/ConsoleUi.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFontDialog>
#include <QUrl>

#include "Brondel/app/CAboutDlg.h"
#include "Brondel/app/CChangeAdmPasswdDlg.h"
#include "Brondel/app/DlgAskHost.h"
#include "Brondel/controls/UiHelpers.h"

void ConsoleUi::OpenManual() {
  OpenUrl(
      QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + QStringLiteral("/Quorvex3 Manual.pdf")));
}

void ConsoleUi::ShowError(int textId, int captionId) {
  MessageBoxById(*this, textId, m_mainWindow, captionId, QMessageBox::Critical);
}

QMessageBox::StandardButton MessageBoxById(ConsoleUi& ui, int textId, QWidget* parent, int captionId,
                                           QMessageBox::Icon icon, QMessageBox::StandardButtons buttons) {
  QString caption;
  if (captionId != 0) {
    caption = LoadStringOrUnknownQ(captionId);
  } else if (ui.MainWindow()) {
    caption = ui.MainWindow()->windowTitle();
  }
  return ui.Message(parent ? parent : ui.MainWindow(), icon, caption, LoadStringOrUnknownQ(textId), buttons);
}

QMessageBox::StandardButton QtConsoleUi::Message(QWidget* parent, QMessageBox::Icon icon,
                                                 const QString& caption, const QString& text,
                                                 QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, caption, text, buttons, parent);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

bool QtConsoleUi::AskHost(QWidget* parent, AskHostRequest& request) {
  DlgAskHost dialog(parent);
  dialog.SetRequest(request);
  if (dialog.exec() != QDialog::Accepted) return false;
  request = dialog.Request();
  return true;
}

bool QtConsoleUi::AskAdminPassword(QWidget* parent, AdminPasswordRequest& request) {
  CChangeAdmPasswdDlg dialog(parent);
  if (dialog.exec() != QDialog::Accepted) return false;
  request = dialog.Request();
  return true;
}

bool QtConsoleUi::ChooseFont(QWidget* parent, QFont& font) {
  bool ok = false;
  const QFont chosen = QFontDialog::getFont(&ok, font, parent);
  if (ok) font = chosen;
  return ok;
}

void QtConsoleUi::ShowAbout(QWidget* parent) {
  CAboutDlg dialog(this, parent);
  dialog.exec();
}

void QtConsoleUi::OpenUrl(const QUrl& url) { QDesktopServices::openUrl(url); }

void QtConsoleUi::BeginWait() { QApplication::setOverrideCursor(Qt::WaitCursor); }

void QtConsoleUi::EndWait() { QApplication::restoreOverrideCursor(); }
