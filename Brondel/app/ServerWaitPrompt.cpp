// ServerWaitPrompt: the console's wait for the server.
#include "Brondel/app/ServerWaitPrompt.h"

#include <QCoreApplication>
#include <QProgressDialog>

namespace {

// The box shows after this long a wait.
constexpr qint64 kShowAfterMs = 300;
// A wait whose hook was not asked for this long is over (the hook is asked every 50 ms).
constexpr qint64 kIdleMs = 150;

}  // namespace

ServerWaitPrompt::ServerWaitPrompt(QWidget* parent) : QObject(nullptr), m_parent(parent) {
  m_idle.setInterval(100);
  connect(&m_idle, &QTimer::timeout, this, &ServerWaitPrompt::HideWhenIdle);
}

ServerWaitPrompt::~ServerWaitPrompt() { delete m_box; }

bool ServerWaitPrompt::Waiting() {
  if (!m_lastAsked.isValid() || m_lastAsked.elapsed() > kIdleMs) {
    m_waitStart.start();
    m_cancelled = false;
    if (m_box) m_box->reset();
  }
  m_lastAsked.start();
  if ((!m_box || !m_box->isVisible()) && m_waitStart.elapsed() >= kShowAfterMs) {
    if (!m_box) {
      m_box = new QProgressDialog(tr("Waiting for the server..."), tr("Cancel"), 0, 0, m_parent);
      m_box->setObjectName(QStringLiteral("ServerWait"));
      m_box->setWindowTitle(tr("Quorvex Brondel"));
      m_box->setWindowModality(Qt::ApplicationModal);
      m_box->setMinimumDuration(0);
      m_box->setAutoReset(false);
      m_box->setAutoClose(false);
      connect(m_box, &QProgressDialog::canceled, this, [this] { m_cancelled = true; });
    }
    m_box->show();
    m_idle.start();
  }
  // Until the modal box is up, the user's input waits: a click must not start a second exchange.
  const bool boxUp = m_box && m_box->isVisible();
  QCoreApplication::processEvents(boxUp ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents, 20);
  return !(m_cancelled || (m_box && m_box->wasCanceled()));
}

void ServerWaitPrompt::HideWhenIdle() {
  if (m_lastAsked.isValid() && m_lastAsked.elapsed() <= kIdleMs) return;
  m_idle.stop();
  if (m_box) m_box->hide();
}
