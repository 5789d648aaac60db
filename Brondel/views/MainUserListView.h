// MainUserListView: the "Mailboxes" pane: one row per mailbox of the connected site (name, kind,
// valid, full name, forwarding, quota, message count). Adds, edits (CMailboxPropertiesSheet), deletes,
// empties and re-sends mailboxes, and imports mailboxes from a text file, from the system accounts of
// the server's machine and from a 2.x user table. The rows show what the server holds: a row goes
// only when the server deleted its mailbox, and a row is added only for a mailbox the server added.
#pragma once
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "Brondel/views/RecordListView.h"

class FuncPanel;

class MainUserListView : public RecordListView {
  Q_OBJECT
 public:
  enum Command : int {
    kClear = 1546,
    kAddToLists = 1544,
    kRemail = 1533,
    kImportText = 1556,
    kImportWindows = 1560,
    kImportOld = 57654,
  };
  enum Column : int { kName = 0, kType, kValid, kFullName, kForward, kQuota, kMessages };

  explicit MainUserListView(QWidget* parent = nullptr);
  ~MainUserListView() override;

  // The navigation panel, through which "Add to mailing lists" reaches the mailing lists.
  void SetPanel(FuncPanel* panel) { m_panel = panel; }
  void FillCommandMenu(QMenu& menu) override;
  void OnFontChanged();
  void ImportOldMailboxes();

  // The text of a text-file line's name and password (false: the line is skipped).
  static bool ParseImportLine(const std::string& line, std::string& name, std::string& password);

 protected:
  void Refresh() override;
  int ListRecords(GenericDatabaseItemArray& list) override;
  int RefreshFailureId() const override { return 1488; }
  void FillRow(int row, GenericDatabaseItem& record) override;
  bool RunCommand(int command) override;
  bool CommandEnabled(int command) const override;

 private:
  void Add();
  void Properties();
  void Clear();
  void Remail();
  void AddToLists();
  void ImportTextFile();
  void ImportWindowsUsers();
  bool NtServer() const;

  std::unique_ptr<std::vector<std::string>> m_windowsUsers;
  FuncPanel* m_panel = nullptr;
};
