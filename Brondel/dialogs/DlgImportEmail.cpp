// DlgImportEmail: the member import dialog (see the header).
#include "Brondel/dialogs/DlgImportEmail.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/views/MailSubscribersView.h"

DlgImportEmail::DlgImportEmail(MailSubscribersView* view, QWidget* parent) : QDialog(parent), m_view(view) {
  SetControlId(this, 1336);
  setWindowTitle(tr("Import E-Mail Address List"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(tr("Text file of e-mail addresses, one on each line:"), this));
  auto* fileRow = new QHBoxLayout;
  m_path = new QLineEdit(this);
  // The path is capped at 260 characters. Browse writes the chosen path in full into this edit.
  m_path->setMaxLength(260);
  SetControlId(m_path, kPath);
  auto* browse = new QPushButton(tr("&Browse"), this);
  SetControlId(browse, kBrowse);
  fileRow->addWidget(m_path);
  fileRow->addWidget(browse);
  layout->addLayout(fileRow);
  // The progress label starts with sample address text. Each address the import reports overwrites
  // it.
  m_progress = new QLabel(QStringLiteral("user@address"), this);
  SetControlId(m_progress, kProgress);
  layout->addWidget(m_progress);
  auto* buttons = new QHBoxLayout;
  auto* import = new QPushButton(tr("&Import"), this);
  SetControlId(import, kImport);
  import->setDefault(true);
  auto* close = new QPushButton(tr("&Close"), this);
  // Close carries control id 1 and calls accept. There is no Cancel button, so closing this way
  // returns Accepted; Escape still rejects.
  SetControlId(close, 1);
  buttons->addStretch();
  buttons->addWidget(import);
  buttons->addWidget(close);
  layout->addLayout(buttons);
  connect(browse, &QPushButton::clicked, this, &DlgImportEmail::Browse);
  connect(import, &QPushButton::clicked, this, &DlgImportEmail::Import);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

QString DlgImportEmail::Path() const { return m_path->text().trimmed(); }
void DlgImportEmail::SetPath(const QString& path) { m_path->setText(path); }
QString DlgImportEmail::Progress() const { return m_progress->text(); }

void DlgImportEmail::Browse() {
  // Going through DialogRunner lets an installed file hook answer without a blocking dialog.
  const QString path =
      DialogRunner::OpenFile(this, tr("Import E-Mail Address List"),
                             tr("Text Files (*.txt *.TXT);;All Files (*)"), QStringLiteral("txt"));
  // A cancel returns an empty path, which leaves the typed path unchanged.
  if (!path.isEmpty()) m_path->setText(path);
}

void DlgImportEmail::Import() {
  // A null view or an empty path returns without any message.
  if (!m_view || Path().isEmpty()) return;
  // The callback receives each address the view reports. repaint() draws the label immediately
  // instead of scheduling an update, so each address shows even before control returns to the
  // event loop.
  m_view->ImportFile(Path(), [this](const QString& address) {
    m_progress->setText(address);
    m_progress->repaint();
  });
}
