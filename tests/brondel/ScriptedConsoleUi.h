// ScriptedConsoleUi: the console's user-interface seam for tests: message boxes are recorded and
// answered, the connection dialog is answered by a script (one entry per time it is shown, then
// Cancel), and nothing ever blocks.
#pragma once
#include <QFont>
#include <QString>
#include <QUrl>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

#include "Brondel/app/ConsoleUi.h"

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

struct ShownMessage {
  QMessageBox::Icon icon;
  QString caption;
  QString text;
};

class ScriptedConsoleUi : public ConsoleUi {
 public:
  // Fills the request and answers OK (true) or Cancel (false).
  using HostAnswer = std::function<bool(AskHostRequest&)>;

  QMessageBox::StandardButton Message(QWidget*, QMessageBox::Icon icon, const QString& caption,
                                      const QString& text, QMessageBox::StandardButtons buttons) override {
    messages.push_back({icon, caption, text});
    return (buttons & QMessageBox::Yes) ? questionAnswer : QMessageBox::Ok;
  }
  bool AskHost(QWidget*, AskHostRequest& request) override {
    asked.push_back(request);
    if (hostAnswers.empty()) return false;
    HostAnswer answer = hostAnswers.front();
    hostAnswers.pop_front();
    return answer(request);
  }
  bool AskAdminPassword(QWidget*, AdminPasswordRequest& request) override {
    request = adminPassword;
    return adminPasswordOk;
  }
  bool ChooseFont(QWidget*, QFont& font) override {
    if (!chosenFont) return false;
    font = *chosenFont;
    return true;
  }
  void ShowAbout(QWidget*) override { ++aboutShown; }
  bool OpenUrl(const QUrl& url) override {
    opened.push_back(url);
    return openSucceeds;
  }
  void BeginWait() override { ++waitDepth; }
  void EndWait() override { --waitDepth; }

  std::vector<ShownMessage> messages;
  std::vector<AskHostRequest> asked;  // what the dialog was preset with, each time
  std::deque<HostAnswer> hostAnswers;
  QMessageBox::StandardButton questionAnswer = QMessageBox::Yes;
  AdminPasswordRequest adminPassword;
  bool adminPasswordOk = false;
  std::optional<QFont> chosenFont;
  int aboutShown = 0;
  std::vector<QUrl> opened;
  bool openSucceeds = true;  // what OpenUrl answers
  int waitDepth = 0;
};
