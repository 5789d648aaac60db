// DialogDomainAliasesEditor: the canonical domain name and the domain aliases (see the header).
#include "Brondel/sheets/DialogDomainAliasesEditor.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/controls/UiHelpers.h"

namespace {
// This is the string id of the message shown when a new alias is already in the archive or equals
// the canonical name.
constexpr int kStrNameInUse = 1476;

// This archive visitor appends only names stored with the alias value and skips every other entry.
// It returns 1 for each entry it visits.
int CollectAliases(const char* name, uint32_t value, void* context) {
  if (value == DialogDomainAliasesEditor::kAliasValue)
    static_cast<QStringList*>(context)->append(QString::fromUtf8(name));
  return 1;
}
}  // namespace

DialogDomainAliasesEditor::DialogDomainAliasesEditor(ConsoleUi& ui, QWidget* parent)
    : QDialog(parent),
      m_ui(ui),
      m_name(new QLineEdit(this)),
      m_edit(new QLineEdit(this)),
      m_list(new QListWidget(this)) {
  setWindowTitle(tr("Domain Name and Aliases Editor"));
  SetControlId(m_name, kCanonical);
  SetControlId(m_edit, kAliasEdit);
  SetControlId(m_list, kAliases);
  // Sorting shows the aliases alphabetically, whatever order the archive gives them in.
  m_list->setSortingEnabled(true);
  auto* grid = new QGridLayout(this);
  auto* explanation =
      new QLabel(tr("The mydestination parameter specifies the list of domains that this machine "
                    "considers itself the final destination for."),
                 this);
  explanation->setWordWrap(true);
  grid->addWidget(explanation, 0, 0, 1, 2);
  grid->addWidget(new QLabel(tr("Canonical domain name:"), this), 1, 0, 1, 2);
  grid->addWidget(m_name, 2, 0, 1, 2);
  grid->addWidget(new QLabel(tr("All availiable domain aliases"), this), 3, 0, 1, 2);
  grid->addWidget(m_edit, 4, 0);
  grid->addWidget(m_list, 5, 0, 2, 1);
  auto* add = new QPushButton(tr("Add"), this);
  auto* remove = new QPushButton(tr("Delete"), this);
  SetControlId(add, kAdd);
  SetControlId(remove, kDelete);
  // Add is the default button, and Return in the alias edit also runs OnAdd, so Enter while typing
  // an alias adds it.
  add->setDefault(true);
  grid->addWidget(add, 4, 1);
  grid->addWidget(remove, 5, 1, Qt::AlignTop);
  auto* box = new QDialogButtonBox(this);
  box->addButton(tr("&OK"), QDialogButtonBox::AcceptRole);
  box->addButton(tr("&Cancel"), QDialogButtonBox::RejectRole);
  grid->addWidget(box, 7, 0, 1, 2);
  connect(add, &QPushButton::clicked, this, &DialogDomainAliasesEditor::OnAdd);
  connect(remove, &QPushButton::clicked, this, &DialogDomainAliasesEditor::OnDelete);
  connect(m_edit, &QLineEdit::returnPressed, this, &DialogDomainAliasesEditor::OnAdd);
  connect(box, &QDialogButtonBox::accepted, this, &DialogDomainAliasesEditor::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void DialogDomainAliasesEditor::SetCanonicalName(const QString& name) { m_name->setText(name); }

void DialogDomainAliasesEditor::Fill() {
  QStringList names;
  m_archive.ForEach(CollectAliases, &names);
  m_list->clear();
  for (const QString& name : names) {
    auto* item = new QListWidgetItem(name);
    // The user role keeps the name apart from the shown text. OnAdd compares against it, and
    // OnDelete removes it from the archive.
    item->setData(Qt::UserRole, name);
    m_list->addItem(item);
  }
}

void DialogDomainAliasesEditor::OnAdd() {
  // Aliases are kept trimmed and in lower case, so " Mx.Local " is added as "mx.local".
  const QString name = m_edit->text().trimmed().toLower();
  // An empty alias would name no domain at all.
  if (name.isEmpty()) return;
  for (int i = 0; i < m_list->count(); ++i) {
    // A name already in the list, in any case, is ignored without a message.
    if (m_list->item(i)->data(Qt::UserRole).toString().compare(name, Qt::CaseInsensitive) == 0) return;
  }
  const QString canonical = m_name->text().trimmed().toLower();
  const QByteArray bytes = name.toUtf8();
  // Find searches the whole archive, whatever the stored value, so a name stored for another use
  // is refused too. So is the canonical name, compared after the same trimming and lowering.
  if (m_archive.Find(bytes.constData(), nullptr) || name == canonical) {
    MessageBoxById(m_ui, kStrNameInUse, this, 0, QMessageBox::Critical);
    return;
  }
  auto* item = new QListWidgetItem(name);
  item->setData(Qt::UserRole, name);
  m_list->addItem(item);
  // The archive copy changes at once. accept touches only the canonical name, so after OK the
  // archive holds every add and delete that was made.
  m_archive.Add(bytes.constData(), kAliasValue);
}

void DialogDomainAliasesEditor::OnDelete() {
  QListWidgetItem* item = m_list->currentItem();
  if (!item || !item->isSelected()) return;
  // The stored name is lowered again before removal, so the key matches the lower-case form that
  // OnAdd stores.
  const QString name = item->data(Qt::UserRole).toString().toLower();
  delete item;
  m_archive.Remove(name.toUtf8().constData());
}

void DialogDomainAliasesEditor::accept() {
  // The canonical name is read only at OK; CanonicalName stays empty if accept never runs.
  m_canonical = m_name->text().trimmed().toLower();
  QDialog::accept();
}
