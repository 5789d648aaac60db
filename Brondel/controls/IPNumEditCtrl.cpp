// IPNumEditCtrl: the octet edit (see the header).
#include "Brondel/controls/IPNumEditCtrl.h"

#include <QKeyEvent>
#include <QRegularExpressionValidator>

IPNumEditCtrl::IPNumEditCtrl(QWidget* parent) : QLineEdit(parent) {
  setMaxLength(3);
  // Up to three digits whose value stays below 256 (leading zeros allowed).
  setValidator(new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("[01]?[0-9]{0,2}|2[0-4][0-9]|25[0-5]")), this));
}

void IPNumEditCtrl::keyPressEvent(QKeyEvent* event) {
  if (event->text() == QLatin1String(".")) {
    focusNextChild();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void IPNumEditCtrl::focusOutEvent(QFocusEvent* event) {
  int value = 0;
  for (QChar c : text()) {
    if (!c.isDigit()) break;
    value = value * 10 + c.digitValue();
  }
  setText(QString::number(value));
  QLineEdit::focusOutEvent(event);
}
