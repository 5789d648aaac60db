// DlgImportEmail: "Import E-Mail Address List": a text file of addresses (one a line) whose members
// are added to the list the members view shows; the dialog stays open after an import.
#pragma once
#include <QDialog>

class MailSubscribersView;
class QLabel;
class QLineEdit;

class DlgImportEmail : public QDialog {
  Q_OBJECT
 public:
  enum : int { kPath = 1129, kBrowse = 1041, kImport = 1151, kProgress = 1152 };

  explicit DlgImportEmail(MailSubscribersView* view, QWidget* parent = nullptr);

  QString Path() const;
  void SetPath(const QString& path);
  QString Progress() const;

 public slots:
  void Browse();
  void Import();

 private:
  MailSubscribersView* m_view;
  QLineEdit* m_path;
  QLabel* m_progress;
};
