// CAboutDlg: the About box (see the header).
#include "Brondel/app/CAboutDlg.h"

#include <QApplication>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QSettings>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/app/ServerHistory.h"
#include "Brondel/controls/UiHelpers.h"

// The corner points are inclusive, so the link area spans x 66 to 243 and y 136 to 146, which is
// 178 by 11 pixels. Painting and the click test both use this rectangle.
const QRect CAboutDlg::kLinkRect(QPoint(66, 136), QPoint(243, 146));

CAboutDlg::CAboutDlg(ConsoleUi* ui, QWidget* parent) : QDialog(parent), m_ui(ui) {
  SetControlId(this, 1311);
  setWindowTitle(tr("About Brondel"));
  // The fixed 310 by 170 size keeps the placed link rectangle and text bands inside the dialog.
  setFixedSize(310, 170);
}

QString CAboutDlg::WebPage() {
  QSettings settings = ConsoleSettingsStore();
  // No page unless the administrator names one.
  return settings.value(QStringLiteral("WebPage")).toString().trimmed();
}

// Everything is painted again on each call: the sky gradient, the title, the version line and the
// link text. Nothing is cached.
void CAboutDlg::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QLinearGradient sky(0, 0, 0, height());
  sky.setColorAt(0, QColor(36, 64, 120));
  sky.setColorAt(1, QColor(200, 199, 178));
  painter.fillRect(rect(), sky);
  painter.setPen(Qt::white);
  QFont title = font();
  title.setPointSize(title.pointSize() + 8);
  title.setBold(true);
  painter.setFont(title);
  painter.drawText(QRect(0, 20, width(), 50), Qt::AlignCenter, QStringLiteral("Brondel"));
  painter.setFont(font());
  painter.drawText(QRect(0, 70, width(), 40), Qt::AlignCenter,
                   tr("Console of Quorvex %1").arg(QApplication::applicationVersion()));
  painter.setPen(QColor(0, 0, 160));
  QFont link = font();
  link.setUnderline(true);
  painter.setFont(link);
  // The text band reaches 4 pixels above and below the link rectangle so the underlined text is
  // not clipped, but clicks still test only the plain rectangle. An empty WebPage draws no text.
  painter.drawText(kLinkRect.adjusted(0, -4, 0, 4), Qt::AlignCenter, WebPage());
}

void CAboutDlg::mouseReleaseEvent(QMouseEvent* event) {
  // Releases of other buttons are ignored and leave the box open.
  if (event->button() != Qt::LeftButton) return;
  if (kLinkRect.contains(event->position().toPoint())) {
    // Without a ConsoleUi or a page, a release on the link closes the box like a release anywhere
    // else.
    if (m_ui && !WebPage().isEmpty()) {
      m_ui->OpenOrSay(QUrl(WebPage()));
      return;
    }
  }
  accept();
}
