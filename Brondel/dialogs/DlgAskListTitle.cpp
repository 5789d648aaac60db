// DlgAskListTitle: the list title dialog (see the header).
#include "Brondel/dialogs/DlgAskListTitle.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QVBoxLayout>

#include "Brondel/controls/UiHelpers.h"

DlgAskListTitle::DlgAskListTitle(const QString& title, QWidget* parent) : QDialog(parent) {
  SetControlId(this, 1324);
  setWindowTitle(tr("Mailing List Title"));
  auto* layout = new QVBoxLayout(this);
  // The edit starts with the current title. There is no length cap and no check, so OK always
  // accepts.
  m_title = new QLineEdit(title, this);
  SetControlId(m_title, kTitle);
  layout->addWidget(m_title);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// The title is trimmed, so a title of only spaces comes back empty.
QString DlgAskListTitle::Title() const { return m_title->text().trimmed(); }
