// IPNumEditCtrl: the edit of one octet of an IPv4 address: at most three digits with a value below
// 256, '.' moves on to the next control, and leaving it rewrites the text as its number ("" -> "0").
#pragma once
#include <QLineEdit>

class IPNumEditCtrl : public QLineEdit {
  Q_OBJECT
 public:
  explicit IPNumEditCtrl(QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
};
