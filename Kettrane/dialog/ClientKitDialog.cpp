// ClientKitDialog: the kit's window and its Submit, Exit and Cancel actions.
#include "Kettrane/dialog/ClientKitDialog.h"

#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QEventLoop>
#include <QPushButton>

#include "Kettrane/core/KitStrings.h"
#include "Kettrane/dialog/KitPrompter.h"

namespace {

// These limits count the characters of the line edits; the UTF-8 bytes sent can be more. The
// server field and the forwarding domain take kMaxServer, the other fields kMaxField.
constexpr int kMaxServer = 256;
constexpr int kMaxField = 128;

QString Id(int id) { return QString::number(id); }

QLineEdit* Edit(QWidget* parent, int id, int maxLength, bool secret) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(Id(id));
  edit->setMaxLength(maxLength);
  if (secret) edit->setEchoMode(QLineEdit::Password);
  return edit;
}

QPushButton* Button(QWidget* parent, int id, const char* text) {
  auto* button = new QPushButton(KitTr(text), parent);
  button->setObjectName(Id(id));
  // Enter never presses a button by itself.
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

// toStdString gives UTF-8, so one non-ASCII character becomes several bytes. The byte-based checks
// of KitFields and the password length limit see those bytes.
std::string Utf8(const QLineEdit* edit) { return edit->text().toStdString(); }

// The server operations under the wait cursor, each on a thread of its own while the dialog's event
// loop goes on: the window stays live and its Cancel reaches the operation.
class BackgroundOperations : public KitOperations {
 public:
  explicit BackgroundOperations(KitOperations& inner) : m_inner(inner) {}
  int ChangePassword(const std::string& host, const std::string& user, const std::string& password,
                     const std::string& newPassword) override {
    return Run([&] { return m_inner.ChangePassword(host, user, password, newPassword); });
  }
  int ChangeForwarding(const std::string& host, const std::string& user, const std::string& password,
                       const KitForwardAddress* address) override {
    return Run([&] { return m_inner.ChangeForwarding(host, user, password, address); });
  }

 private:
  // Runs one operation on a worker thread and spins a nested event loop until the worker posts
  // quit. The quit is queued to the loop's event queue, so it still ends exec even when the worker
  // finishes before exec starts. The join comes after the loop, so the worker's write to result is
  // complete before it is read, and the references captured by the lambdas stay alive throughout.
  template <typename Operation>
  int Run(Operation operation) {
    Waiting wait;
    QEventLoop loop;
    int result = kKitNetworkFailure;
    std::thread worker([&] {
      result = operation();
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // While this loop runs, clicks and keys still reach the dialog: a second Submit returns at
    // once because m_busy is set, while Exit, Cancel and Escape cancel the operation.
    loop.exec();
    worker.join();
    return result;
  }
  // Sets the busy cursor in its constructor and restores it in its destructor, so each Run pushes
  // and pops exactly one override cursor.
  struct Waiting {
    Waiting() { QApplication::setOverrideCursor(Qt::BusyCursor); }
    ~Waiting() { QApplication::restoreOverrideCursor(); }
  };
  KitOperations& m_inner;
};

// Messages of the submit; an operation's outcome brings the dialog to the front first.
class DialogMessages : public KitMessageSink {
 public:
  DialogMessages(QWidget* dialog, KitPrompter& prompter) : m_dialog(dialog), m_prompter(prompter) {}
  void Show(const KitMessage& message) override {
    // Only a server outcome raises and activates the window; a field warning is shown as it is.
    if (message.outcome) {
      m_dialog->raise();
      m_dialog->activateWindow();
    }
    m_prompter.Show(m_dialog, message);
  }

 private:
  QWidget* m_dialog;
  KitPrompter& m_prompter;
};

}  // namespace

ClientKitDialog::ClientKitDialog(KitOperations& operations, KitPrompter& prompter, QWidget* parent)
    : QDialog(parent), m_operations(operations), m_prompter(prompter) {
  setObjectName(Id(102));
  setWindowTitle(KitTr(kKitDialogTitle));
  setWindowIcon(QIcon::fromTheme(QStringLiteral("mail-send-receive")));

  m_server = Edit(this, kServer, kMaxServer, false);
  m_user = Edit(this, kUser, kMaxField, false);
  m_password = Edit(this, kPassword, kMaxField, true);
  m_newPassword = Edit(this, kNewPassword, kMaxField, true);
  m_confirmPassword = Edit(this, kConfirmPassword, kMaxField, true);
  m_forwardUser = Edit(this, kForwardUser, kMaxField, false);
  m_forwardDomain = Edit(this, kForwardDomain, kMaxServer, false);

  m_changePassword = new QCheckBox(KitTr(QT_TRANSLATE_NOOP("Kettrane", "I want to change password")), this);
  m_changePassword->setObjectName(Id(kChangePassword));
  m_forward =
      new QCheckBox(KitTr(QT_TRANSLATE_NOOP("Kettrane", "I want to forward all the messages to:")), this);
  m_forward->setObjectName(Id(kForward));
  m_disableForward =
      new QCheckBox(KitTr(QT_TRANSLATE_NOOP("Kettrane", "I want to disable forwarding")), this);
  m_disableForward->setObjectName(Id(kDisableForward));

  auto* grid = new QGridLayout;
  // Each label is the buddy of its edit, so its "&" letter (v in "POP3 ser&ver:") moves the focus
  // to that edit.
  auto label = [this](const char* text, QWidget* buddy) {
    auto* l = new QLabel(KitTr(text), this);
    l->setBuddy(buddy);
    return l;
  };
  // row advances after each edit, checkbox or address line, so a label and its edit share a row;
  // the checkboxes and the address span both columns.
  int row = 0;
  grid->addWidget(label(QT_TRANSLATE_NOOP("Kettrane", "POP3 ser&ver:"), m_server), row, 0);
  grid->addWidget(m_server, row++, 1);
  grid->addWidget(label(QT_TRANSLATE_NOOP("Kettrane", "&User name:"), m_user), row, 0);
  grid->addWidget(m_user, row++, 1);
  grid->addWidget(label(QT_TRANSLATE_NOOP("Kettrane", "&Password:"), m_password), row, 0);
  grid->addWidget(m_password, row++, 1);
  grid->addWidget(m_changePassword, row++, 0, 1, 2);
  grid->addWidget(label(QT_TRANSLATE_NOOP("Kettrane", "&New password:"), m_newPassword), row, 0);
  grid->addWidget(m_newPassword, row++, 1);
  grid->addWidget(label(QT_TRANSLATE_NOOP("Kettrane", "C&onfirm new password:"), m_confirmPassword), row, 0);
  grid->addWidget(m_confirmPassword, row++, 1);
  grid->addWidget(m_forward, row++, 0, 1, 2);
  auto* address = new QHBoxLayout;
  address->addWidget(m_forwardUser, 1);
  address->addWidget(new QLabel(QStringLiteral("@"), this));
  address->addWidget(m_forwardDomain, 2);
  grid->addLayout(address, row++, 0, 1, 2);
  grid->addWidget(m_disableForward, row++, 0, 1, 2);

  auto* submit = m_submit = Button(this, kSubmit, QT_TRANSLATE_NOOP("Kettrane", "&Submit"));
  auto* exit = Button(this, kExit, QT_TRANSLATE_NOOP("Kettrane", "E&xit"));
  auto* cancel = Button(this, kCancel, QT_TRANSLATE_NOOP("Kettrane", "C&ancel"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(submit);
  buttons->addWidget(exit);
  buttons->addWidget(cancel);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(buttons);
  // SetFixedSize keeps the dialog at its layout's size hint, so the user cannot resize it; the
  // server field's minimum width sets that width.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  m_server->setMinimumWidth(260);

  connect(submit, &QPushButton::clicked, this, &ClientKitDialog::Submit);
  // Exit and Cancel end the dialog at once, without the question of reject(). While a change is under
  // way Cancel ends the change instead, and Exit ends it and then the dialog.
  connect(exit, &QPushButton::clicked, this, [this] {
    // When idle, the dialog ends at once with kExit as its result. While busy, the operation is
    // cancelled, and Submit closes the dialog after KitSubmit returns, since this click arrives
    // inside Submit's nested event loop.
    if (!m_busy) return done(kExit);
    m_exitAfter = true;
    m_operations.Cancel();
  });
  connect(cancel, &QPushButton::clicked, this, [this] {
    // While busy, only the operation ends. KitSubmit then shows nothing for kKitCancelled, or
    // shows the may-have-changed message if the change had already been sent.
    if (m_busy) return m_operations.Cancel();
    done(kCancel);
  });
  connect(m_changePassword, &QCheckBox::toggled, this, &ClientKitDialog::UpdateEnabling);
  // Checking one of the two forwarding boxes clears the other, whose own toggled(false) reruns
  // UpdateEnabling; from the dialog both can never be checked at once.
  connect(m_forward, &QCheckBox::toggled, this, [this](bool on) {
    if (on) m_disableForward->setChecked(false);
    UpdateEnabling();
  });
  connect(m_disableForward, &QCheckBox::toggled, this, [this](bool on) {
    if (on) m_forward->setChecked(false);
    UpdateEnabling();
  });
  // All boxes start unchecked, so this first call disables the new-password and address edits.
  UpdateEnabling();
}

void ClientKitDialog::UpdateEnabling() {
  const bool password = m_changePassword->isChecked();
  m_newPassword->setEnabled(password);
  m_confirmPassword->setEnabled(password);
  const bool forward = m_forward->isChecked();
  m_forwardUser->setEnabled(forward);
  m_forwardDomain->setEnabled(forward);
}

// Disabled edits are read too; KitSubmit only looks at the fields of the operations whose box is
// checked.
KitForm ClientKitDialog::Form() const {
  KitForm form;
  form.host = Utf8(m_server);
  form.user = Utf8(m_user);
  form.password = Utf8(m_password);
  form.newPassword = Utf8(m_newPassword);
  form.confirmPassword = Utf8(m_confirmPassword);
  form.forwardUser = Utf8(m_forwardUser);
  form.forwardDomain = Utf8(m_forwardDomain);
  form.changePassword = m_changePassword->isChecked();
  form.forward = m_forward->isChecked();
  form.disableForward = m_disableForward->isChecked();
  return form;
}

void ClientKitDialog::Submit() {
  // Guards against a second Submit that arrives through the nested event loop of a running one.
  if (m_busy) return;
  m_busy = true;
  m_exitAfter = false;
  m_submit->setEnabled(false);
  // Clears a Cancel left over from an earlier submit before any operation starts, so that old
  // Cancel does not end this submit at once.
  m_operations.Rearm();
  BackgroundOperations operations(m_operations);
  DialogMessages messages(this, m_prompter);
  KitSubmit(Form(), operations, messages);
  m_submit->setEnabled(true);
  m_busy = false;
  // done comes only after m_busy is cleared, once every operation and message of this submit is
  // over.
  if (m_exitAfter) done(kExit);
}

void ClientKitDialog::reject() {
  // Escape or the close box during a change cancels the change; the dialog stays.
  if (m_busy) return m_operations.Cancel();
  // Only this path asks for confirmation before closing; the Exit and Cancel buttons call done
  // directly.
  if (m_prompter.Ask(this, KitTr(kKitConfirmQuit), KitTr(kKitAppTitle))) QDialog::reject();
}

// Return and Enter are swallowed, so pressing them in a field neither submits nor closes the
// dialog. Every other key, Escape included, goes to QDialog, which turns Escape into reject.
void ClientKitDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();  // Enter does nothing by itself
    return;
  }
  QDialog::keyPressEvent(event);
}
