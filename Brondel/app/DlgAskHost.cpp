// DlgAskHost: the connection dialog (see the header).
#include "Brondel/app/DlgAskHost.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "Brondel/controls/UiHelpers.h"

// The constructor builds two group boxes and an OK/Cancel row. Each control gets a numeric id
// through SetControlId, and the font calls at the end find the controls by those same ids, so an
// id changed here has to be changed there as well.
DlgAskHost::DlgAskHost(QWidget* parent) : QDialog(parent) {
  SetControlId(this, 1322);
  setWindowTitle(tr("Remote Mail Server"));
  auto* layout = new QVBoxLayout(this);

  auto* hostBox = new QGroupBox(tr("Address of the Mail Server"), this);
  SetControlId(hostBox, 1284);
  auto* hostLayout = new QVBoxLayout(hostBox);
  auto* hostText =
      new QLabel(tr("Please enter the IP address or the host name of the mail server."), hostBox);
  SetControlId(hostText, 1094);
  hostText->setWordWrap(true);
  m_address = new QComboBox(hostBox);
  SetControlId(m_address, 1097);
  m_address->setEditable(true);
  // With NoInsert, pressing Enter does not add the typed text to the combo's own list. The recent
  // list grows only in accept, and on m_request rather than on the widget.
  m_address->setInsertPolicy(QComboBox::NoInsert);
  m_address->lineEdit()->setMaxLength(kMaxText);
  hostLayout->addWidget(hostText);
  hostLayout->addWidget(m_address);
  layout->addWidget(hostBox);

  auto* passwordBox = new QGroupBox(tr("Administration Password"), this);
  SetControlId(passwordBox, 1285);
  auto* passwordLayout = new QVBoxLayout(passwordBox);
  auto* passwordText = new QLabel(
      tr("A new server takes the password entered at the first login from its own machine; an empty "
         "password is never accepted."),
      passwordBox);
  SetControlId(passwordText, 1095);
  passwordText->setWordWrap(true);
  m_password = new QLineEdit(passwordBox);
  SetControlId(m_password, 1036);
  m_password->setEchoMode(QLineEdit::Password);
  m_password->setMaxLength(kMaxText);
  passwordLayout->addWidget(passwordText);
  passwordLayout->addWidget(m_password);
  layout->addWidget(passwordBox);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  // The font calls make the two group boxes (1284, 1285) bold and the two explanatory labels
  // (1094, 1095) italic. The address combo and the password field (1097, 1036) get the base font.
  m_fonts.Setup(this);
  m_fonts.ApplyBold(this, {1284, 1285});
  m_fonts.ApplyItalic(this, {1094, 1095});
  m_fonts.ApplyFont(this, {1097, 1036}, m_fonts.BaseFont());
}

// The stored copy carries the recent list into accept, which appends to it. The combo is cleared
// before it is filled, so a second call does not list the entries twice.
void DlgAskHost::SetRequest(const AskHostRequest& request) {
  m_request = request;
  m_address->clear();
  ComboAddStrings(request.recent, m_address);
  // setEditText runs after the list is filled, so the preset address shows in place of the first
  // list entry even when it is not among the recent servers.
  m_address->setEditText(request.address);
  m_password->setText(request.password);
}

// The fields are copied into m_request before QDialog::accept, so Request() after the dialog
// closes returns what was typed. On Cancel, m_request keeps what SetRequest gave it.
void DlgAskHost::accept() {
  m_request.address = m_address->currentText().left(kMaxText);
  m_request.password = m_password->text();
  // The comparison is exact and case-sensitive. Example: recent {"a", "b"} with "c" typed gives
  // {"a", "b", "c"}, while "b" typed leaves the list as it was.
  if (!m_request.recent.contains(m_request.address)) m_request.recent.append(m_request.address);
  QDialog::accept();
}
