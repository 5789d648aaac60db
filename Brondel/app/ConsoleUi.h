// ConsoleUi: everything of the console that would block on a modal loop or leave the program (message
// boxes, the connection and password dialogs, the font dialog, opening a URL or a file), behind one
// interface the main window is given, so that tests answer in place of the user. It is also the
// connection record's feedback (wait cursor and error boxes). QtConsoleUi is the real one.
#pragma once
#include <QFont>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "Brondel/client/ConsoleFeedback.h"

class QWidget;

// What the connection dialog edits.
struct AskHostRequest {
  QString address;     // in: the preset address; out: the address typed
  QString password;    // out
  QStringList recent;  // in: the recent servers; out: the list with the typed address appended
};

// What the administrator-password dialog returns.
struct AdminPasswordRequest {
  QString current;
  QString newPassword;
  QString confirmation;
};

class ConsoleUi : public ConsoleFeedback {
 public:
  // A message box; text and caption already resolved. The button pressed.
  virtual QMessageBox::StandardButton Message(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                                              const QString& text,
                                              QMessageBox::StandardButtons buttons = QMessageBox::Ok) = 0;
  virtual bool AskHost(QWidget* parent, AskHostRequest& request) = 0;
  virtual bool AskAdminPassword(QWidget* parent, AdminPasswordRequest& request) = 0;
  // The font dialog; false when cancelled.
  virtual bool ChooseFont(QWidget* parent, QFont& font) = 0;
  virtual void ShowAbout(QWidget* parent) = 0;
  // Hands a URL or a file to the desktop; false when nothing took it.
  virtual bool OpenUrl(const QUrl& url) = 0;
  // OpenUrl, and a message saying so when nothing took the URL.
  bool OpenOrSay(const QUrl& url);
  // Opens the console's manual, "Quorvex3 Manual.pdf" in the manual folder, through OpenUrl; says so
  // when the manual is not there or nothing opens it.
  void OpenManual();
  // The manual's folder: the program's folder unless set.
  QString ManualPath() const;
  void SetManualFolder(const QString& folder) { m_manualFolder = folder; }
  // "Quorvex Online": opens the web page of the console's settings ("WebPage"); says so when none is set.
  void OpenWebPage();

  // The window whose title is the default caption and that parents the error boxes.
  void SetMainWindow(QWidget* window) { m_mainWindow = window; }
  QWidget* MainWindow() const { return m_mainWindow; }

  // ConsoleFeedback
  void ShowError(int textId, int captionId = 0) override;

 private:
  QWidget* m_mainWindow = nullptr;
  QString m_manualFolder;
};

class QtConsoleUi : public ConsoleUi {
 public:
  QMessageBox::StandardButton Message(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                                      const QString& text, QMessageBox::StandardButtons buttons) override;
  bool AskHost(QWidget* parent, AskHostRequest& request) override;
  bool AskAdminPassword(QWidget* parent, AdminPasswordRequest& request) override;
  bool ChooseFont(QWidget* parent, QFont& font) override;
  void ShowAbout(QWidget* parent) override;
  bool OpenUrl(const QUrl& url) override;
  void BeginWait() override;
  void EndWait() override;
};

// MessageBoxById: the string-table text textId with the caption captionId (0: the main window's
// title), through the console's ConsoleUi.
QMessageBox::StandardButton MessageBoxById(ConsoleUi& ui, int textId, QWidget* parent, int captionId,
                                           QMessageBox::Icon icon,
                                           QMessageBox::StandardButtons buttons = QMessageBox::Ok);
