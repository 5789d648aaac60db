// BoundedSpinBox: a number edit that keeps to its range (see the header).
#include "Brondel/controls/BoundedSpinBox.h"

#include <QLocale>

namespace {

// The whole number a text holds (blanks around it allowed); false when it holds none.
bool ReadNumber(const QLocale& locale, const QString& text, qlonglong& value) {
  bool ok = false;
  value = locale.toLongLong(text.trimmed(), &ok);
  return ok;
}

}  // namespace

BoundedSpinBox::BoundedSpinBox(int arrowLow, int arrowHigh, int valueLow, int valueHigh, QWidget* parent)
    : QSpinBox(parent), m_arrowLow(arrowLow), m_arrowHigh(arrowHigh) {
  setRange(valueLow, valueHigh);
  setCorrectionMode(CorrectToNearestValue);
}

void BoundedSpinBox::stepBy(int steps) {
  const long long next = static_cast<long long>(value()) + steps;
  setValue(int(next < m_arrowLow ? m_arrowLow : next > m_arrowHigh ? m_arrowHigh : next));
}

QAbstractSpinBox::StepEnabled BoundedSpinBox::stepEnabled() const {
  StepEnabled e = StepNone;
  if (value() > m_arrowLow && value() > minimum()) e |= StepDownEnabled;
  if (value() < m_arrowHigh && value() < maximum()) e |= StepUpEnabled;
  return e;
}

QValidator::State BoundedSpinBox::validate(QString& text, int& pos) const {
  const QValidator::State state = QSpinBox::validate(text, pos);
  if (state != QValidator::Invalid) return state;
  // A number outside the range, or a sign about to start one, is taken while typing; fixup brings
  // it into the range when the edit is left.
  const QString bare = text.trimmed();
  qlonglong number = 0;
  if (bare == QLatin1String("-") || bare == QLatin1String("+") || ReadNumber(locale(), bare, number)) {
    return QValidator::Intermediate;
  }
  return QValidator::Invalid;
}

void BoundedSpinBox::fixup(QString& text) const {
  qlonglong number = 0;
  if (ReadNumber(locale(), text, number)) {
    text = textFromValue(number < minimum() ? minimum() : number > maximum() ? maximum() : int(number));
    return;
  }
  QSpinBox::fixup(text);
}
