// DlgAutoMailBack: "Auto-Responder": the responder's name and the document it answers with. The
// server judges both names; the dialog only limits their length.
#pragma once
#include <QDialog>

class QLineEdit;

class DlgAutoMailBack : public QDialog {
  Q_OBJECT
 public:
  enum : int { kName = 1225, kDocument = 1110 };

  explicit DlgAutoMailBack(QWidget* parent = nullptr);

  QString Name() const;
  QString Document() const;

 private:
  QLineEdit* m_name;
  QLineEdit* m_document;
};
