// DialogAddList: the mailing-list settings dialog (see the header).
#include "Brondel/dialogs/DialogAddList.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/controls/UiHelpers.h"
#include "MailingListTables.h"

// Table of the eight behaviour boxes, in the order of m_boxes. Index 0 must stay the subscribe box
// and index 1 the quit box, because the constructor places those two beside their document fields
// and UpdateDocumentEdits reads them. Flags and SetFlags map each box to its list bit only through
// this table.
const DialogAddList::Box DialogAddList::kBoxes[8] = {
    {kSubscribeBox, kListSubscribeByMail, "Allow anyone to &subscribe."},
    {kQuitBox, kListUnsubscribeByMail, "Allow members free to quit."},
    {1205, kListDistributeCommands, "&Post subscription and un-subscription notification to everyone."},
    {1211, kListFromIsList, "Replace the e-mail originator in \"FROM:\" field with this mailing list name."},
    {1212, kListSenderIsList,
     "Replace the e-mail originator in \"REPLY-TO:\" field with this mailing list name."},
    {1209, kListDropFailedMembers, "&Remove failed-to-reach destination e-mail addresses from this list."},
    {1210, kListNoFailureNotices, "Bounce &failure notifications to originators."},
    {1208, kListPersonalTo, "Replace \"TO:\" fields with receiver's email address for each delivery."},
};

namespace {

// Creates a line edit owned by parent and tags it with the control id it is found by.
QLineEdit* Edit(int id, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  SetControlId(edit, id);
  return edit;
}

}  // namespace

// The widgets are built before the last two calls: SetFlags and SetPostingClass need every box and
// radio button to exist. SetFlags also runs UpdateDocumentEdits, so the document fields start
// enabled.
DialogAddList::DialogAddList(ConsoleUi* ui, QWidget* parent) : QDialog(parent), m_ui(ui) {
  SetControlId(this, 1314);
  setWindowTitle(tr("Settings of a Mailing List"));
  auto* layout = new QVBoxLayout(this);

  auto* titleLabel = new QLabel(tr("&Title of the list"), this);
  SetControlId(titleLabel, kTitleLabel);
  QFont bold = titleLabel->font();
  bold.setBold(true);
  titleLabel->setFont(bold);
  m_title = Edit(kTitle, this);
  titleLabel->setBuddy(m_title);
  layout->addWidget(titleLabel);
  layout->addWidget(m_title);

  // All boxes are created first and laid out afterwards, so that the first two can sit above their
  // own document rows.
  for (int i = 0; i < 8; ++i) {
    m_boxes[i] = new QCheckBox(tr(kBoxes[i].text), this);
    SetControlId(m_boxes[i], kBoxes[i].id);
  }
  m_subscribeDoc = Edit(kSubscribeDoc, this);
  m_unsubscribeDoc = Edit(kUnsubscribeDoc, this);
  auto* documents = new QFormLayout;
  layout->addWidget(m_boxes[0]);
  documents->addRow(tr("Document answered to a new member:"), m_subscribeDoc);
  layout->addLayout(documents);
  layout->addWidget(m_boxes[1]);
  auto* quitDocument = new QFormLayout;
  quitDocument->addRow(tr("Document answered to a member who quits:"), m_unsubscribeDoc);
  layout->addLayout(quitDocument);
  for (int i = 2; i < 8; ++i) layout->addWidget(m_boxes[i]);

  auto* posting = new QGroupBox(tr("Who may post"), this);
  auto* postingLayout = new QVBoxLayout(posting);
  // The array index is the posting class value (0 open, 1 members only, 2 owner only), and accept
  // tests for 2.
  const std::pair<int, const char*> classes[3] = {
      {kOpen, "&Open list. Everyone can post messages to this list."},
      {kMembersOnly, "&Closed list. Only members are allowed to post messages to this list."},
      {kOwnerOnly, "O&wner of the list:"}};
  // The three radio buttons share the group box as parent, so Qt keeps exactly one of them checked
  // at a time.
  for (int i = 0; i < 3; ++i) {
    m_classes[i] = new QRadioButton(tr(classes[i].second), posting);
    SetControlId(m_classes[i], classes[i].first);
    postingLayout->addWidget(m_classes[i]);
  }
  m_owner = Edit(kOwner, posting);
  postingLayout->addWidget(m_owner);
  layout->addWidget(posting);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  // Ticking or clearing either box enables or disables its matching document field.
  connect(m_boxes[0], &QCheckBox::toggled, this, &DialogAddList::UpdateDocumentEdits);
  connect(m_boxes[1], &QCheckBox::toggled, this, &DialogAddList::UpdateDocumentEdits);
  SetFlags(kListSubscribeByMail | kListUnsubscribeByMail);
  SetPostingClass(0);
}

// The texts are trimmed, so an owner made only of spaces counts as empty in accept.
QString DialogAddList::Title() const { return m_title->text().trimmed(); }
QString DialogAddList::Owner() const { return m_owner->text().trimmed(); }
QString DialogAddList::SubscribeDocument() const { return m_subscribeDoc->text().trimmed(); }
QString DialogAddList::UnsubscribeDocument() const { return m_unsubscribeDoc->text().trimmed(); }

// For example, with only boxes 0 and 3 ticked the result is kListSubscribeByMail |
// kListFromIsList.
int32_t DialogAddList::Flags() const {
  int32_t flags = 0;
  for (int i = 0; i < 8; ++i) {
    if (m_boxes[i]->isChecked()) flags |= kBoxes[i].bit;
  }
  return flags;
}

// Returns 0 (open) when no button is checked.
int DialogAddList::PostingClass() const {
  for (int i = 0; i < 3; ++i) {
    if (m_classes[i]->isChecked()) return i;
  }
  return 0;
}

void DialogAddList::SetTexts(const QString& title, const QString& owner, const QString& subscribeDoc,
                             const QString& unsubscribeDoc) {
  m_title->setText(title);
  m_owner->setText(owner);
  m_subscribeDoc->setText(subscribeDoc);
  m_unsubscribeDoc->setText(unsubscribeDoc);
}

// Every box is set from flags, so 0 clears them all and bits not in the table are ignored.
void DialogAddList::SetFlags(int32_t flags) {
  for (int i = 0; i < 8; ++i) m_boxes[i]->setChecked((flags & kBoxes[i].bit) != 0);
  UpdateDocumentEdits();
}

// An out-of-range value such as -1 or 5 selects the open list.
void DialogAddList::SetPostingClass(int postingClass) {
  m_classes[postingClass >= 0 && postingClass < 3 ? postingClass : 0]->setChecked(true);
}

void DialogAddList::LockTitle() { m_title->setReadOnly(true); }

void DialogAddList::UpdateDocumentEdits() {
  m_subscribeDoc->setEnabled(m_boxes[0]->isChecked());
  m_unsubscribeDoc->setEnabled(m_boxes[1]->isChecked());
}

// Owner-only posting with an empty owner shows message 1515 and keeps the dialog open. Without a
// ui it stays open with no message.
void DialogAddList::accept() {
  if (PostingClass() == 2 && Owner().isEmpty()) {
    if (m_ui) MessageBoxById(*m_ui, 1515, this, 0, QMessageBox::Critical);
    return;
  }
  QDialog::accept();
}
