// DlgAskSubscriber: "Add Subscriber": asks for one member's mail address; OK needs an address that
// the console's address parser takes.
#pragma once
#include <QDialog>
#include <string>

class ConsoleUi;
class QLineEdit;

class DlgAskSubscriber : public QDialog {
  Q_OBJECT
 public:
  enum : int { kAddress = 1125 };

  explicit DlgAskSubscriber(ConsoleUi* ui, QWidget* parent = nullptr);
  // The parsed address, valid after OK.
  const std::string& LocalPart() const { return m_local; }
  const std::string& Host() const { return m_host; }

  void accept() override;

 private:
  ConsoleUi* m_ui;
  QLineEdit* m_address;
  std::string m_local, m_host;
};
