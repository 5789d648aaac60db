// BoundedSpinBox: the number edit of a setting. Its arrows step within one range and its value keeps
// to another: a number typed outside the value range is taken while typing and becomes the nearer end
// when the edit is left, so that what the field shows is what is saved. It has neither prefix nor
// suffix.
#pragma once
#include <QSpinBox>

class BoundedSpinBox : public QSpinBox {
  Q_OBJECT
 public:
  BoundedSpinBox(int arrowLow, int arrowHigh, int valueLow, int valueHigh, QWidget* parent = nullptr);
  // Arrows and value in one range.
  BoundedSpinBox(int low, int high, QWidget* parent = nullptr) : BoundedSpinBox(low, high, low, high, parent) {}

  void stepBy(int steps) override;
  QValidator::State validate(QString& text, int& pos) const override;
  void fixup(QString& text) const override;

 protected:
  StepEnabled stepEnabled() const override;

 private:
  int m_arrowLow, m_arrowHigh;
};
