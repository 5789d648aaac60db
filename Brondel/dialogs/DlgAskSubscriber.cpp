// DlgAskSubscriber: the new member dialog (see the header).
#include "Brondel/dialogs/DlgAskSubscriber.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/controls/UiHelpers.h"
#include "EMailAddr.h"

DlgAskSubscriber::DlgAskSubscriber(ConsoleUi* ui, QWidget* parent) : QDialog(parent), m_ui(ui) {
  SetControlId(this, 1325);
  setWindowTitle(tr("Add Subscriber"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(tr("E-mail address of the new member:"), this));
  m_address = new QLineEdit(this);
  m_address->setMaxLength(512);
  SetControlId(m_address, kAddress);
  layout->addWidget(m_address);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

void DlgAskSubscriber::accept() {
  // The address is trimmed and converted to local 8-bit before parsing. A field of only spaces
  // gives message 1480.
  const QByteArray bytes = m_address->text().trimmed().toLocal8Bit();
  if (bytes.isEmpty()) {
    if (m_ui) MessageBoxById(*m_ui, 1480, this, 0, QMessageBox::Critical);
    return;
  }
  EMailAddr address;
  // A parser failure or an empty result gives message 1481.
  if (address.ParseAddress(bytes.constData()) != EMailAddr::PathOk || address.IsEmpty()) {
    if (m_ui) MessageBoxById(*m_ui, 1481, this, 0, QMessageBox::Critical);
    return;
  }
  // The parts are copied only on success, so earlier values remain after a cancel. Unlike
  // DlgAskForward::ParseAddress, this check accepts an address without a host.
  m_local = address.LocalPart();
  // A null host is stored as an empty string.
  m_host = address.Host() ? address.Host() : "";
  QDialog::accept();
}
