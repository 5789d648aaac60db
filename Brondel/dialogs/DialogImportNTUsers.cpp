// DialogImportNTUsers: system accounts to mailboxes (see the header).
#include "Brondel/dialogs/DialogImportNTUsers.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/controls/SizeText.h"
#include "Brondel/controls/UiHelpers.h"
#include "EMailAddr.h"
#include "UserBase.h"

// The account names are converted from local 8-bit text.
DialogImportNTUsers::DialogImportNTUsers(const std::vector<std::string>& names, ControlRecord* record,
                                         QWidget* parent)
    : QDialog(parent), m_record(record) {
  SetControlId(this, 1346);
  setWindowTitle(tr("Import Windows Users"));
  auto* grid = new QGridLayout(this);
  m_available = new QListWidget(this);
  m_chosen = new QListWidget(this);
  SetControlId(m_available, kAvailable);
  SetControlId(m_chosen, kChosen);
  // Both lists keep themselves sorted, so a name moved back lands in its alphabetical place.
  for (QListWidget* list : {m_available, m_chosen}) {
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setSortingEnabled(true);
  }
  for (const std::string& name : names) m_available->addItem(QString::fromLocal8Bit(name.c_str()));
  auto* add = new QPushButton(tr(">\nAdd"), this);
  auto* remove = new QPushButton(tr("<\nDel"), this);
  SetControlId(add, kAdd);
  SetControlId(remove, kRemove);
  connect(add, &QPushButton::clicked, this, [this] { MoveSelected(true); });
  connect(remove, &QPushButton::clicked, this, [this] { MoveSelected(false); });
  m_unlimited = new QRadioButton(tr("Unlimited"), this);
  m_limited = new QRadioButton(tr("Limited to:"), this);
  SetControlId(m_unlimited, kUnlimited);
  SetControlId(m_limited, kLimited);
  auto* group = new QButtonGroup(this);
  group->addButton(m_unlimited);
  group->addButton(m_limited);
  m_unlimited->setChecked(true);
  m_quota = new QLineEdit(this);
  SetControlId(m_quota, kQuota);
  m_forward = new QCheckBox(tr("Forward messages to:"), this);
  SetControlId(m_forward, kForward);
  m_address = new QLineEdit(this);
  m_address->setMaxLength(256);
  SetControlId(m_address, kAddress);
  // Switching to "Limited to:" fills in 10M when the quota field is empty.
  connect(m_limited, &QRadioButton::toggled, this, [this](bool on) {
    if (on && m_quota->text().isEmpty()) m_quota->setText(QStringLiteral("10M"));
    UpdateEnabled();
  });
  connect(m_forward, &QCheckBox::toggled, this, [this] { UpdateEnabled(); });
  grid->addWidget(m_available, 0, 0, 4, 1);
  grid->addWidget(add, 1, 1);
  grid->addWidget(remove, 2, 1);
  grid->addWidget(m_chosen, 0, 2, 4, 1);
  grid->addWidget(m_unlimited, 4, 0);
  grid->addWidget(m_limited, 5, 0);
  grid->addWidget(m_quota, 5, 2);
  grid->addWidget(m_forward, 6, 0);
  grid->addWidget(m_address, 6, 2);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  grid->addWidget(buttons, 7, 0, 1, 3);
  // Sets the starting enabled state once all widgets and connections exist: quota and address
  // fields are off.
  UpdateEnabled();
}

void DialogImportNTUsers::UpdateEnabled() {
  m_quota->setEnabled(m_limited->isChecked());
  m_address->setEnabled(m_forward->isChecked());
}

// selectedItems is copied before the loop, so taking items out does not disturb the iteration. The
// row is looked up for each item because rows shift as items are taken.
void DialogImportNTUsers::MoveSelected(bool toChosen) {
  QListWidget* from = toChosen ? m_available : m_chosen;
  QListWidget* to = toChosen ? m_chosen : m_available;
  for (QListWidgetItem* item : from->selectedItems()) to->addItem(from->takeItem(from->row(item)));
}

// Null when there is no record or its feedback object is not a ConsoleUi.
ConsoleUi* DialogImportNTUsers::Ui() const {
  return m_record ? dynamic_cast<ConsoleUi*>(m_record->Feedback()) : nullptr;
}

// A quota that is empty or fails to parse leaves 0, which means no limit.
void DialogImportNTUsers::accept() {
  ParseSizeString parser;
  const QByteArray quotaText = m_quota->text().toLocal8Bit();
  double quota = 0;
  if (!quotaText.isEmpty() && parser.Parse(quotaText.constData()) == ParseSizeString::kParsed)
    quota = parser.Value();
  // When nothing is chosen the dialog closes as accepted without checking the quota or the
  // address.
  if (m_chosen->count() == 0) {
    QDialog::accept();
    return;
  }
  // A limit of ten bytes or less means none.
  int32_t maxSize = 0;
  // The quota is used only when Limited is checked. A value of 10 or less gives 0, and a value of
  // INT32_MAX or more is clamped to INT32_MAX.
  if (m_limited->isChecked() && quota > 10) maxSize = quota >= double(INT32_MAX) ? INT32_MAX : int32_t(quota);
  const QByteArray addressText = m_address->text().toLocal8Bit();
  // If forwarding is ticked but the address is empty, there is no forwarding and no error.
  const bool forward = m_forward->isChecked() && !addressText.isEmpty();
  EMailAddr address;
  if (forward && (address.ParseAddress(addressText.constData()) != EMailAddr::PathOk || address.IsEmpty())) {
    if (ConsoleUi* ui = Ui()) MessageBoxById(*ui, 1481, this, 0, QMessageBox::Critical);
    return;
  }
  QStringList refused;
  // Without a record or stub nothing is added, yet the dialog still closes as accepted.
  if (m_record && m_record->Stub()) {
    ScopedWait wait(m_record->Feedback());
    for (int i = 0; i < m_chosen->count(); ++i) {
      // Names are lowercased before they become mailbox names.
      const QByteArray name = m_chosen->item(i)->text().toLower().toLocal8Bit();
      SmartRef<UserItem> item(new UserItem());
      item->SetName(name.constData());
      item->maxSize = maxSize;
      // Every mailbox gets bit 0x8; bit 0x2 is added only when a forward address is set.
      item->userFlag = 0x8 | (forward ? 0x2 : 0);
      if (forward) item->SetForward(address.LocalPart(), address.Host());
      // A negative return ends the loop: the current name is reported as "connection lost" and the
      // names after it are neither tried nor listed.
      const int rc = m_record->Stub()->AddMailbox(item.Get());
      if (rc < 0) {
        refused << tr("%1 (connection lost)").arg(QString::fromLocal8Bit(name));
        break;
      }
      // A non-zero server status only records the name; the loop goes on with the next one.
      if (m_record->Stub()->LastStatus() != 0) refused << QString::fromLocal8Bit(name);
    }
  }
  // All refusals are shown in one message, and the dialog closes as accepted either way.
  if (!refused.isEmpty()) {
    if (ConsoleUi* ui = Ui()) {
      const QString caption = ui->MainWindow() ? ui->MainWindow()->windowTitle() : windowTitle();
      ui->Message(this, QMessageBox::Critical, caption,
                  LoadStringOrUnknownQ(1448) + QLatin1Char('\n') + tr("Not added: %1").arg(refused.join(", ")));
    }
  }
  QDialog::accept();
}
