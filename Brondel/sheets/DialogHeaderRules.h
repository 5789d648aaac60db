// DialogHeaderRules: "Mail Header Filtering Rules": the site's ordered header rules (a field and an
// expression each; the engine refuses mail whose field matches), with add, edit, delete, move up and
// down, and a test of the selected rule against a message pasted into the dialog. DlgEditRegularExpRule
// edits one rule.
#pragma once
#include <QDialog>
#include <vector>

#include "Brondel/client/ServerStub.h"

class ConsoleUi;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTreeWidget;

class DlgEditRegularExpRule : public QDialog {
  Q_OBJECT
 public:
  enum ControlId : int { kField = 1295, kPattern = 1117 };
  explicit DlgEditRegularExpRule(QWidget* parent = nullptr);
  // Before the dialog runs.
  void SetRule(const AdminHeaderRule& rule);
  // After OK.
  const AdminHeaderRule& Rule() const { return m_rule; }
  void accept() override;

 private:
  QComboBox* m_field;
  QLineEdit* m_pattern;
  AdminHeaderRule m_rule;
};

class DialogHeaderRules : public QDialog {
  Q_OBJECT
 public:
  enum Command : int {
    kAdd = 1535,
    kEdit = 1539,
    kDelete = 1538,
    kTest = 1540,
    kSaveClose = 1537,
    kCancelClose = 1536,
    kMoveUp = 1531,
    kMoveDown = 1530,
  };
  enum ControlId : int { kRules = 1246, kPane = 1282 };

  DialogHeaderRules(ConsoleUi& ui, std::vector<AdminHeaderRule> rules, QWidget* parent = nullptr);
  void RunCommand(int command);
  // After OK: the rules in row order.
  const std::vector<AdminHeaderRule>& Output() const { return m_output; }
  bool Modified() const { return m_modified; }
  QTreeWidget* Rows() const { return m_rows; }
  QPlainTextEdit* Pane() const { return m_pane; }
  // The selected row (-1 none).
  int SelectedRow() const;
  void SelectRow(int row);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void InsertRuleRow(int position, int ruleIndex, const AdminHeaderRule& rule);
  int RuleIndexOf(int row) const;
  void Move(int delta);
  void Test();

  ConsoleUi& m_ui;
  QTreeWidget* m_rows;
  QLabel* m_label;
  QPlainTextEdit* m_pane;
  std::vector<AdminHeaderRule> m_input;
  std::vector<AdminHeaderRule> m_output;
  bool m_modified = false;
};
