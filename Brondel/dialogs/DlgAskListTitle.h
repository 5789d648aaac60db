// DlgAskListTitle: "Mailing List Title": asks for a list's new title.
#pragma once
#include <QDialog>

class QLineEdit;

class DlgAskListTitle : public QDialog {
  Q_OBJECT
 public:
  enum : int { kTitle = 1284 };

  explicit DlgAskListTitle(const QString& title, QWidget* parent = nullptr);
  QString Title() const;

 private:
  QLineEdit* m_title;
};
