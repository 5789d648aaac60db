// DialogImportNTUsers: "Import Windows Users": picks system accounts of the server's machine to become
// mailboxes, with a common quota and an optional forwarding address, and adds them on the server
// when confirmed. Additions the server refuses are named in one message afterwards.
#pragma once
#include <QDialog>
#include <string>
#include <vector>

class ControlRecord;
class ConsoleUi;
class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QListWidget;
class QRadioButton;

class DialogImportNTUsers : public QDialog {
  Q_OBJECT
 public:
  enum : int {
    kAvailable = 1194, kChosen = 1193, kAdd = 1030, kRemove = 1091, kUnlimited = 1052, kLimited = 1051,
    kQuota = 1040, kForward = 1131, kAddress = 1134,
  };

  DialogImportNTUsers(const std::vector<std::string>& names, ControlRecord* record, QWidget* parent = nullptr);

  // Moves the selected names of one list into the other.
  void MoveSelected(bool toChosen);
  QListWidget* Available() const { return m_available; }
  QListWidget* Chosen() const { return m_chosen; }

  void accept() override;

 private:
  void UpdateEnabled();
  ConsoleUi* Ui() const;

  ControlRecord* m_record;
  QListWidget* m_available;
  QListWidget* m_chosen;
  QRadioButton* m_unlimited;
  QRadioButton* m_limited;
  QLineEdit* m_quota;
  QCheckBox* m_forward;
  QLineEdit* m_address;
};
