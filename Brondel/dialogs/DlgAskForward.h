// DlgAskForward: "Forward to Another Email Address": whether and how a mailbox's mail goes on to
// another address (no, forward, or a carbon copy) and that address. In forward-only mode the choice is
// fixed at "forward" and only the address can be edited.
#pragma once
#include <QDialog>
#include <QString>

#include "EMailAddr.h"

class ConsoleUi;
class QLineEdit;
class QRadioButton;

class DlgAskForward : public QDialog {
  Q_OBJECT
 public:
  enum : int { kNo = 1243, kForward = 1244, kCopy = 1242, kAddress = 1141 };
  enum Mode : int { kModeNone = 0, kModeForward = 1, kModeCopy = 2 };

  explicit DlgAskForward(ConsoleUi* ui, QWidget* parent = nullptr);

  // Set before the dialog is shown.
  void SetCopyAllowed(bool allowed);
  void SetForwardOnly(bool only);
  void SetMode(int mode);
  void SetAddressText(const QString& text);

  int Mode() const { return m_mode; }
  // The parsed address, valid after OK (empty in mode 0).
  const EMailAddr& Address() const { return m_address; }

  // A bare mail address "user@host"; false when the text does not parse to an address with a local
  // part and a host.
  static bool ParseAddress(const QString& text, EMailAddr& address);

  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ApplyState();

  ConsoleUi* m_ui;
  QRadioButton* m_no;
  QRadioButton* m_forward;
  QRadioButton* m_copy;
  QLineEdit* m_edit;
  EMailAddr m_address;
  int m_mode = kModeNone;
  bool m_copyAllowed = true;
  bool m_forwardOnly = false;
};
