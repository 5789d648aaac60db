// DlgAskHost: the connection dialog "Remote Mail Server": the server's address (a combo box of the
// recent servers) and the administration password. OK adds the typed address to the recent list
// unless it is there already.
#pragma once
#include <QDialog>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/controls/SetupFontClass.h"

class QComboBox;
class QLineEdit;

class DlgAskHost : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kMaxText = 128;

  explicit DlgAskHost(QWidget* parent = nullptr);
  void SetRequest(const AskHostRequest& request);
  AskHostRequest Request() const { return m_request; }

  void accept() override;

 private:
  QComboBox* m_address;
  QLineEdit* m_password;
  SetupFontClass m_fonts;
  AskHostRequest m_request;
};
