// ServerWaitPrompt: what the console does while its administration client waits for the server (the
// stub's wait hook). The windows keep being painted and their timers run; after a moment a modal
// "Waiting for the server" box with Cancel comes up (it keeps the user from starting a second
// exchange meanwhile), and its Cancel ends the exchange. The box goes once no wait has asked for a
// while, that is when the exchange is over.
#pragma once
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QProgressDialog;
class QWidget;

class ServerWaitPrompt : public QObject {
  Q_OBJECT

 public:
  explicit ServerWaitPrompt(QWidget* parent);
  ~ServerWaitPrompt() override;

  // The hook: false once Cancel was pressed during this wait.
  bool Waiting();
  // The box, while it is shown (tests press its Cancel).
  QProgressDialog* Box() const { return m_box; }

 private:
  void HideWhenIdle();

  QWidget* m_parent;
  QProgressDialog* m_box = nullptr;
  QElapsedTimer m_waitStart;  // the current exchange's first wait
  QElapsedTimer m_lastAsked;  // the hook's last call
  QTimer m_idle;
  bool m_cancelled = false;
};
