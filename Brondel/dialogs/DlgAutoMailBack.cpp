// DlgAutoMailBack: the auto-responder dialog (see the header).
#include "Brondel/dialogs/DlgAutoMailBack.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "Brondel/controls/UiHelpers.h"

// Both fields are only capped, at 60 and 64 characters. There is no other check, so OK always
// accepts.
DlgAutoMailBack::DlgAutoMailBack(QWidget* parent) : QDialog(parent) {
  SetControlId(this, 1340);
  setWindowTitle(tr("Auto-Responder"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  m_name = new QLineEdit(this);
  m_name->setMaxLength(60);
  SetControlId(m_name, kName);
  m_document = new QLineEdit(this);
  m_document->setMaxLength(64);
  SetControlId(m_document, kDocument);
  form->addRow(tr("Responder name:"), m_name);
  form->addRow(tr("Responding document:"), m_document);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// Both values are returned exactly as typed, untrimmed, and are judged by the code that receives
// them.
QString DlgAutoMailBack::Name() const { return m_name->text(); }
QString DlgAutoMailBack::Document() const { return m_document->text(); }
