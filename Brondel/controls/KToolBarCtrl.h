// KToolBarCtrl: the main window's toolbar: a row of picture buttons, each with a normal and a pressed
// picture and a tip shown in the status bar while the mouse is over it (when the mouse leaves the
// buttons the status bar shows again what it showed before). A button fires its command when it is
// pressed and released over it; released elsewhere it fires nothing, and while held it looks pressed
// only with the mouse over it. A disabled button is drawn greyed and does not press.
#pragma once
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <vector>

class QStatusBar;

class KToolBarCtrl : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kLeftMargin = 15;
  static constexpr int kTopMargin = 6;
  static constexpr int kGap = 5;

  struct Item {
    int command = 0;
    QPixmap normal;
    QPixmap pressed;
    QPixmap disabled;
    QRect rect;
    QString tip;
    bool hidden = false;
    bool isPressed = false;
    bool enabled = true;
  };

  explicit KToolBarCtrl(QWidget* parent, int buttonWidth = 32, int buttonHeight = 32);
  ~KToolBarCtrl() override;

  void SetStatusBar(QStatusBar* statusBar) { m_statusBar = statusBar; }
  // False (nothing added) when either picture is missing.
  bool AddButton(int command, const QPixmap& normal, const QPixmap& pressed, const QString& tip);
  void Clear();
  // Enables or disables the buttons of a command.
  void SetCommandEnabled(int command, bool enabled);
  void Layout();
  // Keeps the height as laid out and takes the parent's width.
  void FitToParent();
  // Index of the first button holding the point, else -1.
  int HitTest(const QPoint& point) const;
  const std::vector<Item>& Items() const { return m_items; }
  QSize sizeHint() const override { return QSize(m_width, m_height); }

 signals:
  void commandFired(int command);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void DrawPressed(int index, bool pressed);
  // Ends a press released at point: the command goes out when that is over the pressed button.
  void EndPress(const QPoint& point);
  // The status bar shows the tip of the button at index, or, for -1, what it showed before.
  void ShowTip(int index);

  std::vector<Item> m_items;
  int m_buttonWidth;
  int m_buttonHeight;
  QStatusBar* m_statusBar = nullptr;
  int m_pressed = -1;
  int m_lastHover = -1;
  bool m_tracking = false;
  int m_width = 0;
  int m_height = 0;
};
