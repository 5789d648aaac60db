// VirtualMailboxProperiesDlg: "Virtual Mailbox Properties": a virtual mailbox's name and the address
// it forwards to. OK needs a name and an address that parses.
#pragma once
#include <QDialog>
#include <string>

class ConsoleUi;
class QLineEdit;

class VirtualMailboxProperiesDlg : public QDialog {
  Q_OBJECT
 public:
  enum : int { kName = 1178, kForward = 1131 };

  VirtualMailboxProperiesDlg(bool nameLocked, ConsoleUi* ui, QWidget* parent = nullptr);

  void SetValues(const QString& name, const QString& forward);
  QString Name() const;
  const std::string& LocalPart() const { return m_local; }
  const std::string& Host() const { return m_host; }

  void accept() override;

 private:
  ConsoleUi* m_ui;
  QLineEdit* m_name;
  QLineEdit* m_forward;
  std::string m_local, m_host;
};
