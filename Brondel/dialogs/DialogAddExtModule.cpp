// DialogAddExtModule: the external module dialog (see the header).
#include "Brondel/dialogs/DialogAddExtModule.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DialogRunner.h"

DialogAddExtModule::DialogAddExtModule(bool nameLocked, bool serverOnThisMachine, ConsoleUi* ui,
                                       QWidget* parent)
    : QDialog(parent), m_ui(ui), m_locked(nameLocked) {
  SetControlId(this, 1313);
  setWindowTitle(tr("External Module"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  m_name = new QLineEdit(this);
  m_name->setMaxLength(64);
  SetControlId(m_name, kName);
  m_name->setEnabled(!nameLocked);
  m_path = new QLineEdit(this);
  m_path->setMaxLength(260);
  SetControlId(m_path, kPath);
  // Room for a whole program path; the other fields take the same width.
  SetWidthInCharacters(m_path, 40);
  m_parameters = new QLineEdit(this);
  m_parameters->setMaxLength(256);
  SetControlId(m_parameters, kParameters);
  auto* pathRow = new QHBoxLayout;
  pathRow->addWidget(m_path);
  // The Browse button appears only when the server is on this machine, because the chooser lists
  // local files.
  if (serverOnThisMachine) {
    auto* browse = new QPushButton(tr("Browse..."), this);
    SetControlId(browse, kBrowse);
    connect(browse, &QPushButton::clicked, this, [this] {
      const QString file =
          DialogRunner::OpenFile(this, tr("Path of executable"), tr("Programs (*)"), QString());
      // A cancelled chooser returns an empty name, and the path stays as it was.
      if (!file.isEmpty()) m_path->setText(file);
    });
    pathRow->addWidget(browse);
  }
  form->addRow(tr("Name:"), m_name);
  form->addRow(tr("Path of executable"), pathRow);
  form->addRow(tr("Command-line parameters"), m_parameters);
  layout->addLayout(form);
  auto* note = new QLabel(tr("The program is a file on the mail server's machine."), this);
  note->setWordWrap(true);
  layout->addWidget(note);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

void DialogAddExtModule::SetValues(const QString& name, const QString& path, const QString& parameters) {
  m_name->setText(name);
  m_path->setText(path);
  m_parameters->setText(parameters);
}

// Name and path are returned trimmed, while parameters are returned as typed, leading and trailing
// spaces included.
QString DialogAddExtModule::Name() const { return m_name->text().trimmed(); }
QString DialogAddExtModule::Path() const { return m_path->text().trimmed(); }
QString DialogAddExtModule::Parameters() const { return m_parameters->text(); }

void DialogAddExtModule::accept() {
  // A locked name is not checked, but a path is always required; for example, a locked name with
  // path "  " still fails.
  if ((!m_locked && Name().isEmpty()) || Path().isEmpty()) {
    // Without m_ui, the dialog stays open with no message.
    if (m_ui) MessageBoxById(*m_ui, 1480, this, 0, QMessageBox::Critical);
    return;
  }
  QDialog::accept();
}
