// CFilenameFilterDlg: "File Name Filter": edits a sorted set of texts (file-name patterns, or the
// domain names of a connection class) with Add, Modify and Delete. Names equal but for case count as
// one. The caller reads Set() after OK.
#pragma once
#include <QDialog>
#include <set>
#include <string>

class QLineEdit;
class QListWidget;

class CFilenameFilterDlg : public QDialog {
  Q_OBJECT
 public:
  enum ControlId : int { kEdit = 1279, kList = 1280, kAdd = 1000, kModify = 1415, kDelete = 1310 };

  explicit CFilenameFilterDlg(QWidget* parent = nullptr);
  // Replaces the dialog's caption when not empty.
  void SetCaption(const QString& caption);
  std::set<std::string>& Set() { return m_set; }
  // Fills the list from the set (before the dialog runs).
  void Fill();

  void OnAdd();
  void OnModify();
  void OnDelete();
  void accept() override;

  QLineEdit* Edit() const { return m_edit; }
  QListWidget* List() const { return m_list; }

 private:
  bool Listed(const QString& text) const;

  std::set<std::string> m_set;
  QLineEdit* m_edit;
  QListWidget* m_list;
};
