// DlgDocumentInfo: the document dialog (see the header).
#include "Brondel/dialogs/DlgDocumentInfo.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "Brondel/controls/UiHelpers.h"

namespace {

// Copies the label's current font, turns on bold, and sets it back. This changes only that label,
// not the dialog's font.
QLabel* BoldLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

}  // namespace

// The name is capped at 60 characters and the description at 250. Neither is checked further, so
// OK always accepts.
DlgDocumentInfo::DlgDocumentInfo(QWidget* parent) : QDialog(parent) {
  SetControlId(this, 1328);
  setWindowTitle(tr("Document Information"));
  auto* layout = new QVBoxLayout(this);
  m_name = new QLineEdit(this);
  m_name->setMaxLength(60);
  SetControlId(m_name, kName);
  m_description = new QLineEdit(this);
  m_description->setMaxLength(250);
  SetControlId(m_description, kDescription);
  layout->addWidget(BoldLabel(tr("Document name:"), this));
  layout->addWidget(m_name);
  // The note is plain text with no validator behind it, so a name that breaks its advice still
  // passes OK.
  auto* note = new QLabel(
      tr("Its name should not contain space,@\",' nor any invalid characters of e-mail addresses."), this);
  // Word wrap lets the long note break into lines instead of widening the dialog.
  note->setWordWrap(true);
  layout->addWidget(note);
  layout->addWidget(BoldLabel(tr("Brief description of the document:"), this));
  layout->addWidget(m_description);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// Name and description are returned untrimmed, exactly as typed.
QString DlgDocumentInfo::Name() const { return m_name->text(); }
QString DlgDocumentInfo::Description() const { return m_description->text(); }
