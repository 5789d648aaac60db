// CMailboxPropertiesSheet and its four pages (see the header).
#include "Brondel/dialogs/CMailboxPropertiesSheet.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/controls/BoundedSpinBox.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "EMailAddr.h"

namespace {

// Bits of the record's userFlag. Each page's Store clears and sets only its own bits, so the other
// bits survive a round trip through the sheet.
constexpr int32_t kDisabledFlag = 0x1;
constexpr int32_t kForwardOnly = 0x2;
constexpr int32_t kForwardCopy = 0x4;
constexpr int32_t kWindowsAccount = 0x8;
// Set by the Password page's Store only after typing, to mark that the record carries a new
// password.
constexpr int32_t kNewPassword = 0x8000;

// The edit is owned by parent, named by its control id, and capped at maxLength characters.
QLineEdit* Edit(QWidget* parent, int id, int maxLength) {
  auto* edit = new QLineEdit(parent);
  SetControlId(edit, id);
  edit->setMaxLength(maxLength);
  return edit;
}

template <class T>
T* Control(QWidget* parent, int id, const QString& text) {
  auto* control = new T(text, parent);
  SetControlId(control, id);
  return control;
}

// A null field shows as an empty edit; the bytes are read in the local 8-bit encoding.
QString FromText(const char* text) { return text ? QString::fromLocal8Bit(text) : QString(); }

// A blank text (nothing but bytes up to the space) is stored as none.
void StoreText(char** field, const QString& text) {
  // The old text is freed first, so afterwards the field is either null or a new strdup copy.
  std::free(*field);
  *field = nullptr;
  const QByteArray bytes = text.toLocal8Bit();
  // Any byte above space keeps the whole text, leading and trailing white space included: "  "
  // stores null and " ab " stores " ab ". The unsigned cast makes bytes of 0x80 and above count as
  // non-blank.
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) > ' ') {
      *field = strdup(bytes.constData());
      return;
    }
  }
}

}  // namespace

// ---- Identity -----------------------------------------------------------------------------------

CMailBoxPropertiesPage1::CMailBoxPropertiesPage1(QWidget* parent) : CMailBoxPropertiesPage(parent) {
  SetControlId(this, 1341);
  auto* form = new QFormLayout(this);
  m_name = Edit(this, kName, 64);
  m_fullName = Edit(this, kFullName, 64);
  m_disabled = Control<QCheckBox>(this, kDisabled, tr("The mailbox is disa&bled"));
  form->addRow(tr("&Mailbox name:"), m_name);
  form->addRow(tr("&Full name:"), m_fullName);
  form->addRow(m_disabled);
}

void CMailBoxPropertiesPage1::Load() {
  m_name->setText(FromText(m_record->user));
  m_fullName->setText(FromText(m_record->fullName));
  m_disabled->setChecked(m_record->userFlag & kDisabledFlag);
  // The name can be edited only while it is not locked; LoadPages sets the lock before it calls
  // Load.
  m_name->setEnabled(!m_nameLocked);
}

void CMailBoxPropertiesPage1::Store() {
  // While the name is locked, the record's user stays as loaded.
  if (!m_nameLocked) {
    // A mailbox name is a word: lower case, trailing white space dropped.
    StoreText(&m_record->user, m_name->text().toLower());
    if (m_record->user) {
      // For example, " Bob \t" becomes " bob \t", StoreText keeps all of it, and this loop cuts it
      // to " bob"; leading white space stays.
      size_t n = std::strlen(m_record->user);
      while (n > 0 && static_cast<unsigned char>(m_record->user[n - 1]) <= ' ') m_record->user[--n] = '\0';
    }
    // If the name was blank, user is now null and Store ends here, so the full name and the
    // disabled flag keep the values the record already had.
    if (!m_record->user) return;
  }
  StoreText(&m_record->fullName, m_fullName->text());
  if (m_disabled->isChecked()) {
    m_record->userFlag |= kDisabledFlag;
  } else {
    m_record->userFlag &= ~kDisabledFlag;
  }
}

// ---- Password -----------------------------------------------------------------------------------

CMailBoxPropertiesPage2::CMailBoxPropertiesPage2(QWidget* parent) : CMailBoxPropertiesPage(parent) {
  SetControlId(this, 1342);
  auto* form = new QFormLayout(this);
  m_password = Edit(this, kPassword, 32);
  m_confirm = Edit(this, kConfirm, 32);
  m_password->setEchoMode(QLineEdit::Password);
  m_confirm->setEchoMode(QLineEdit::Password);
  m_windows = Control<QCheckBox>(this, kWindows, tr("Use Windows login password."));
  form->addRow(tr("&New password:"), m_password);
  form->addRow(tr("&Confirm password:"), m_confirm);
  form->addRow(m_windows);
  // textEdited fires only on user typing, not on setText or clear, so Load's clearing never counts
  // as a change.
  connect(m_password, &QLineEdit::textEdited, this, [this] { m_changed = true; });
  connect(m_confirm, &QLineEdit::textEdited, this, [this] { m_changed = true; });
  // Checking the Windows box disables both password edits.
  connect(m_windows, &QCheckBox::toggled, this, [this] { UpdateEnabled(); });
}

void CMailBoxPropertiesPage2::UpdateEnabled() {
  m_password->setEnabled(!m_windows->isChecked());
  m_confirm->setEnabled(!m_windows->isChecked());
}

void CMailBoxPropertiesPage2::Load() {
  // Both edits start empty: what the sheet sends is only ever what was typed.
  m_password->clear();
  m_confirm->clear();
  // Reset after clearing, so each run of the sheet starts with no change.
  m_changed = false;
  m_windows->setChecked(m_record->userFlag & kWindowsAccount);
  UpdateEnabled();
}

int CMailBoxPropertiesPage2::Check() {
  // Untouched edits are never compared. Typed "a" and "b" return kStrPasswordMismatch, which the
  // sheet shows as a string id.
  return m_changed && m_password->text() != m_confirm->text() ? kStrPasswordMismatch : 0;
}

void CMailBoxPropertiesPage2::Store() {
  // Both bits are cleared first, so an unchecked box and an untyped password leave them off.
  m_record->userFlag &= ~(kWindowsAccount | kNewPassword);
  if (m_windows->isChecked()) m_record->userFlag |= kWindowsAccount;
  if (!m_changed) return;
  // Exactly the typed text; only an empty one stores none.
  const QByteArray typed = m_password->text().toLocal8Bit();
  // Typing and then erasing both edits still counts as a change: SetPassword gets null and
  // kNewPassword is set.
  m_record->SetPassword(typed.isEmpty() ? nullptr : typed.constData());
  m_record->userFlag |= kNewPassword;
}

// ---- Forwarding ---------------------------------------------------------------------------------

CMailBoxPropertiesPage3::CMailBoxPropertiesPage3(QWidget* parent) : CMailBoxPropertiesPage(parent) {
  SetControlId(this, 1343);
  auto* layout = new QVBoxLayout(this);
  // The button ids 0, 1 and 2 follow list order and are separate from the control ids; Load and
  // Mode use them.
  m_mode = new QButtonGroup(this);
  const struct {
    int id;
    const char* text;
  } radios[] = {{kNone, "Disable forwarding."},
                {kForward, "Forward to the following mailbox."},
                {kCopy, "Send carbon copies to the following mailbox."}};
  int index = 0;
  for (const auto& r : radios) {
    auto* radio = Control<QRadioButton>(this, r.id, tr(r.text));
    m_mode->addButton(radio, index++);
    layout->addWidget(radio);
  }
  layout->addWidget(new QLabel(tr("Destination:"), this));
  m_destination = Edit(this, kDestination, 128);
  layout->addWidget(m_destination);
  layout->addStretch();
}

// checkedId is -1 when no button is checked, which reads as 0, forwarding disabled.
int CMailBoxPropertiesPage3::Mode() const { return std::max(0, m_mode->checkedId()); }

void CMailBoxPropertiesPage3::Load() {
  // Both bits set, or neither, loads as "Disable forwarding".
  const int32_t bits = m_record->userFlag & (kForwardOnly | kForwardCopy);
  m_mode->button(bits == kForwardOnly ? 1 : bits == kForwardCopy ? 2 : 0)->setChecked(true);
  QString destination;
  // The destination is shown only when both parts are non-empty; otherwise the edit is blank.
  if (m_record->fwdUser && *m_record->fwdUser && m_record->fwdHost && *m_record->fwdHost)
    destination = FromText(m_record->fwdUser) + QLatin1Char('@') + FromText(m_record->fwdHost);
  m_destination->setText(destination);
}

int CMailBoxPropertiesPage3::Check() {
  // When forwarding is disabled, the address is not checked and m_local and m_host keep their
  // earlier values.
  if (Mode() == 0) return 0;
  const QByteArray text = m_destination->text().trimmed().toLocal8Bit();
  // 1480 and 1481 are string ids, which the sheet looks up and shows.
  if (text.isEmpty()) return 1480;
  EMailAddr address;
  if (address.ParseAddress(text.constData()) != EMailAddr::PathOk || address.IsEmpty()) return 1481;
  // The parsed parts are kept for Store, which runs only after every page's Check has passed.
  m_local = address.LocalPart() ? address.LocalPart() : "";
  m_host = address.Host() ? address.Host() : "";
  return 0;
}

void CMailBoxPropertiesPage3::Store() {
  // With forwarding disabled, only the bits are cleared; the record's forward user and host are
  // left as they were.
  m_record->userFlag &= ~(kForwardOnly | kForwardCopy);
  const int mode = Mode();
  if (mode == 0) return;
  // An empty part is passed as null.
  m_record->SetForward(m_local.empty() ? nullptr : m_local.c_str(), m_host.empty() ? nullptr : m_host.c_str());
  m_record->userFlag |= mode == 1 ? kForwardOnly : kForwardCopy;
}

// ---- Quota --------------------------------------------------------------------------------------

CMailBoxPropertiesPage4::CMailBoxPropertiesPage4(QWidget* parent) : CMailBoxPropertiesPage(parent) {
  SetControlId(this, 1344);
  auto* grid = new QGridLayout(this);
  m_unlimitedSize = Control<QRadioButton>(this, kUnlimitedSize, tr("Unlimited capacity."));
  m_limitSize = Control<QRadioButton>(this, kLimitSize, tr("Limit to: ( eg, 1024K, 4M )"));
  m_size = Edit(this, kSize, 16);
  m_unlimitedDays = Control<QRadioButton>(this, kUnlimitedDays, tr("Unlimited life time."));
  m_limitDays = Control<QRadioButton>(this, kLimitDays, tr("Limit to:"));
  // The days keep to what the record holds; 0 days is no limit, as the record reads it.
  m_days = new BoundedSpinBox(0, kMostDays, this);
  SetControlId(m_days, kDays);
  m_days->setButtonSymbols(QAbstractSpinBox::NoButtons);
  auto* sizeGroup = new QButtonGroup(this);
  sizeGroup->addButton(m_unlimitedSize);
  sizeGroup->addButton(m_limitSize);
  auto* dayGroup = new QButtonGroup(this);
  dayGroup->addButton(m_unlimitedDays);
  dayGroup->addButton(m_limitDays);
  grid->addWidget(m_unlimitedSize, 0, 0, 1, 3);
  grid->addWidget(m_limitSize, 1, 0);
  grid->addWidget(m_size, 1, 1);
  grid->addWidget(new QLabel(tr("bytes"), this), 1, 2);
  grid->addWidget(m_unlimitedDays, 2, 0, 1, 3);
  grid->addWidget(m_limitDays, 3, 0);
  grid->addWidget(m_days, 3, 1);
  grid->addWidget(new QLabel(tr("days"), this), 3, 2);
  grid->setRowStretch(4, 1);
}

void CMailBoxPropertiesPage4::Load() {
  // The loaded size is kept so that Check can let an unchanged stored value through.
  m_maxSize = m_record->maxSize;
  // -1 is the record's "unlimited"; the size edit then shows "0".
  if (m_maxSize == -1) {
    m_unlimitedSize->setChecked(true);
    m_size->setText(QStringLiteral("0"));
  } else {
    m_limitSize->setChecked(true);
    m_size->setText(QString::fromStdString(m_sizeField.Show(uint32_t(m_maxSize))));
  }
  if (m_record->maxDay == -1) {
    m_unlimitedDays->setChecked(true);
    m_days->setValue(0);
  } else {
    m_limitDays->setChecked(true);
    // The stored day count goes into the spin box as it is.
    m_days->setValue(m_record->maxDay);
  }
}

int CMailBoxPropertiesPage4::Check() {
  m_problem.clear();
  if (m_limitSize->isChecked()) {
    uint32_t value = 0;
    const std::string text = m_size->text().toStdString();
    // For example, 2147483648 bytes is above INT32_MAX (2147483647) and would turn negative in the
    // record. It is rejected unless its cast equals what the record already held. Text that
    // SizeField cannot read passes this check.
    if (!text.empty() && m_sizeField.Read(text, value) == 0 && value > uint32_t(INT32_MAX) &&
        int32_t(value) != m_maxSize) {
      // Above the largest quota the record holds: it would turn into "unlimited".
      m_problem = tr("The quota is too large: at most 2047M.");
      // -1 tells the sheet to show Problem() instead of a string-table text.
      return -1;
    }
  }
  return 0;
}

void CMailBoxPropertiesPage4::Store() {
  int32_t size = -1;
  if (m_limitSize->isChecked()) {
    uint32_t value = 0;
    const std::string text = m_size->text().toStdString();
    // Empty, unreadable or zero text stores -1, unlimited, even with "Limit to" checked.
    if (!text.empty() && m_sizeField.Read(text, value) == 0 && value != 0) size = int32_t(value);
  }
  m_record->maxSize = size;
  // The spin box value is stored directly, and 0 is accepted.
  m_record->maxDay = m_limitDays->isChecked() ? m_days->value() : -1;
}

// ---- Sheet --------------------------------------------------------------------------------------

CMailboxPropertiesSheet::CMailboxPropertiesSheet(const QString& caption, QWidget* parent, ConsoleUi* ui)
    : QDialog(parent), m_ui(ui) {
  setWindowTitle(caption);
  auto* layout = new QVBoxLayout(this);
  m_tabs = new QTabWidget(this);
  // The pages are created without a parent; addTab reparents them to the tab widget, which then
  // owns them.
  m_identity = new CMailBoxPropertiesPage1;
  m_password = new CMailBoxPropertiesPage2;
  m_forwarding = new CMailBoxPropertiesPage3;
  m_quota = new CMailBoxPropertiesPage4;
  m_tabs->addTab(m_identity, tr("Identity"));
  m_tabs->addTab(m_password, tr("Password"));
  m_tabs->addTab(m_forwarding, tr("Forwarding"));
  m_tabs->addTab(m_quota, tr("Quota"));
  layout->addWidget(m_tabs);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  resize(360, 260);
}

CMailboxPropertiesSheet::~CMailboxPropertiesSheet() = default;

void CMailboxPropertiesSheet::LoadPages() {
  // Every page points at the sheet's one working record, so all Stores write into the same
  // UserItem.
  for (CMailBoxPropertiesPage* page : {static_cast<CMailBoxPropertiesPage*>(m_identity),
                                       static_cast<CMailBoxPropertiesPage*>(m_password),
                                       static_cast<CMailBoxPropertiesPage*>(m_forwarding),
                                       static_cast<CMailBoxPropertiesPage*>(m_quota)}) {
    page->SetRecord(&m_record);
  }
  // This must come before Load, because Identity's Load reads the lock to enable the name edit.
  m_identity->SetNameLocked(!m_newMailbox);
  m_identity->Load();
  m_password->Load();
  m_forwarding->Load();
  m_quota->Load();
  m_tabs->setCurrentIndex(0);
}

int CMailboxPropertiesSheet::DoModal() {
  LoadPages();
  // The pages are loaded on every run, so a reused sheet shows the current working record.
  return DialogRunner::Exec(*this);
}

void CMailboxPropertiesSheet::Show(int page, int textId, const QString& text) {
  m_tabs->setCurrentIndex(page);
  if (!m_ui) return;
  // The message takes the main window's title as its caption when there is one, else the sheet's.
  const QString caption = m_ui->MainWindow() ? m_ui->MainWindow()->windowTitle() : windowTitle();
  // A positive id is looked up in the string table; -1 uses the page's own text. Without m_ui,
  // only the page switch happens.
  m_ui->Message(this, QMessageBox::Critical, caption, textId > 0 ? LoadStringOrUnknownQ(textId) : text);
}

void CMailboxPropertiesSheet::accept() {
  // Every page is checked first: a problem keeps the sheet open on its page and changes nothing.
  CMailBoxPropertiesPage* pages[] = {m_identity, m_password, m_forwarding, m_quota};
  // Pages are checked in tab order, and the first failing page is the one shown.
  for (int i = 0; i < 4; ++i) {
    const int problem = pages[i]->Check();
    if (problem != 0) {
      Show(i, problem, pages[i]->Problem());
      return;
    }
  }
  // The pages write in tab order: Identity, Password, Forwarding, Quota.
  for (CMailBoxPropertiesPage* page : pages) page->Store();
  QDialog::accept();
}
