// DlgDocumentInfo: "Document Information": a new document's name and description. The note about
// the characters of the name is advice; the server judges the name.
#pragma once
#include <QDialog>

class QLineEdit;

class DlgDocumentInfo : public QDialog {
  Q_OBJECT
 public:
  enum : int { kName = 1121, kDescription = 1120 };

  explicit DlgDocumentInfo(QWidget* parent = nullptr);

  QString Name() const;
  QString Description() const;

 private:
  QLineEdit* m_name;
  QLineEdit* m_description;
};
