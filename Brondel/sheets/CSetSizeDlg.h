// CSetSizeDlg: "Value of Size": a threshold that is either unlimited (-1) or a size typed as a size
// text ("200K", "10M"). Also the size captions of the anti-spam pages' buttons.
#pragma once
#include <QDialog>
#include <cstdint>

#include "Brondel/controls/SizeText.h"

class QButtonGroup;
class QLabel;
class QLineEdit;

// A size button's caption: "unlimited" (string 1518) for -1, else the size text.
QString SizeCaption(int32_t value);
// A caption read back as a size: -1 when it is empty, does not parse or gives 0.
int32_t ReadSizeCaption(const QString& caption);

class CSetSizeDlg : public QDialog {
  Q_OBJECT
 public:
  enum ControlId : int { kPrompt = 1096, kUnlimited = 1052, kNoMoreThan = 1051, kEdit = 1040, kUnit = 1296 };

  explicit CSetSizeDlg(QWidget* parent = nullptr);
  void SetPrompt(const QString& prompt);
  void SetUnit(const QString& unit);
  // Before the dialog runs.
  void SetValue(int32_t value);
  int32_t Value() const { return m_value; }
  const QString& ResultText() const { return m_result; }
  // Chooses a radio button as a click would.
  void Choose(int index);
  void accept() override;

 private:
  void ApplyRadioRule();

  QLabel* m_prompt;
  QLabel* m_unit;
  QButtonGroup* m_choice;
  QLineEdit* m_edit;
  int32_t m_value = -1;
  QString m_result;
  SizeField m_field;
};
