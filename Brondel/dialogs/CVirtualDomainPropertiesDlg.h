// CVirtualDomainPropertiesDlg: "Virtual Host Properties": a virtual host's name and type (regular,
// forward to one mailbox, reroute to another mail server) with its destination. OK checks what the
// type needs and stays open until it is right.
#pragma once
#include <QDialog>
#include <string>

class ConsoleUi;
class QButtonGroup;
class QLineEdit;

class CVirtualDomainPropertiesDlg : public QDialog {
  Q_OBJECT
 public:
  enum : int { kName = 1304, kRegular = 1306, kForward = 1305, kReroute = 1307, kDestination = 1098 };

  CVirtualDomainPropertiesDlg(bool newHost, ConsoleUi* ui, QWidget* parent = nullptr);

  void SetValues(const QString& name, int type, const QString& destination);
  QString Name() const;
  // 0 regular, 1 forward, 2 reroute.
  int Type() const;
  QString Destination() const;
  // The forward address's parts after OK (type 1).
  const std::string& LocalPart() const { return m_local; }
  const std::string& Host() const { return m_host; }

  void accept() override;

 private:
  void UpdateEnabled();
  bool m_newHost;
  ConsoleUi* m_ui;
  QLineEdit* m_name;
  QButtonGroup* m_type;
  QLineEdit* m_destination;
  std::string m_local, m_host;
};
