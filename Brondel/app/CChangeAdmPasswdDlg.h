// CChangeAdmPasswdDlg: "Administrator's Password": the current password, the new one and its
// confirmation (at most 16 characters each). The caller compares the confirmation.
#pragma once
#include <QDialog>

#include "Brondel/app/ConsoleUi.h"

class QLineEdit;

class CChangeAdmPasswdDlg : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kMaxPassword = 16;

  explicit CChangeAdmPasswdDlg(QWidget* parent = nullptr);
  AdminPasswordRequest Request() const;

 private:
  QLineEdit* m_current;
  QLineEdit* m_new;
  QLineEdit* m_confirm;
};
