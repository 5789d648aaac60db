// CFilenameFilterDlg: the file-name filter editor (see the header).
#include "Brondel/sheets/CFilenameFilterDlg.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "Brondel/controls/UiHelpers.h"

CFilenameFilterDlg::CFilenameFilterDlg(QWidget* parent)
    : QDialog(parent), m_edit(new QLineEdit(this)), m_list(new QListWidget(this)) {
  setWindowTitle(tr("File Name Filter"));
  SetControlId(m_edit, kEdit);
  SetControlId(m_list, kList);
  // Sorting keeps the entries in alphabetical order, whatever order Fill or OnAdd adds them in.
  m_list->setSortingEnabled(true);
  auto* grid = new QGridLayout(this);
  grid->addWidget(m_edit, 0, 0);
  grid->addWidget(m_list, 1, 0, 4, 1);
  const struct {
    int id;
    const char* text;
    void (CFilenameFilterDlg::*slot)();
  } buttons[] = {{kAdd, "Add", &CFilenameFilterDlg::OnAdd},
                 {kModify, "Modify", &CFilenameFilterDlg::OnModify},
                 {kDelete, "Delete", &CFilenameFilterDlg::OnDelete}};
  int row = 0;
  for (const auto& b : buttons) {
    auto* button = new QPushButton(tr(b.text), this);
    // With auto-default off, a focused Add, Modify or Delete button does not take the Enter key;
    // Enter goes to the dialog's default button.
    button->setAutoDefault(false);
    SetControlId(button, b.id);
    connect(button, &QPushButton::clicked, this, b.slot);
    grid->addWidget(button, row++, 1);
  }
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(box, &QDialogButtonBox::accepted, this, &CFilenameFilterDlg::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  grid->addWidget(box, 5, 0, 1, 2);
  // Picking an entry copies its text into the edit, which is the text Modify then reads. A null
  // item, as when the list empties, leaves the edit as it is.
  connect(m_list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
    if (item) m_edit->setText(item->text());
  });
}

void CFilenameFilterDlg::SetCaption(const QString& caption) {
  if (!caption.isEmpty()) setWindowTitle(caption);
}

void CFilenameFilterDlg::Fill() {
  m_list->clear();
  for (const std::string& text : m_set) m_list->addItem(QString::fromStdString(text));
}

// The scan is case-insensitive. With "Report.txt" listed, "report.TXT" counts as present and OnAdd
// ignores it.
bool CFilenameFilterDlg::Listed(const QString& text) const {
  for (int i = 0; i < m_list->count(); ++i) {
    if (m_list->item(i)->text().compare(text, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

void CFilenameFilterDlg::OnAdd() {
  const QString text = m_edit->text().trimmed();
  // The text is trimmed first, so "  a.doc " is stored as "a.doc". Empty text or text that is
  // already listed adds nothing.
  if (text.isEmpty() || Listed(text)) return;
  auto* item = new QListWidgetItem(text);
  m_list->addItem(item);
  m_list->setCurrentItem(item);
}

void CFilenameFilterDlg::OnModify() {
  QListWidgetItem* selected = m_list->currentItem();
  if (!selected || !selected->isSelected()) return;
  const QString text = m_edit->text();
  // The old entry goes first so that Listed no longer sees it. A change only of case, such as
  // "a.txt" to "A.txt", then gets through OnAdd.
  delete selected;
  m_edit->setText(text);  // removing the entry moved the selection, which rewrote the edit
  OnAdd();
}

void CFilenameFilterDlg::OnDelete() {
  QListWidgetItem* selected = m_list->currentItem();
  if (selected && selected->isSelected()) delete selected;
}

void CFilenameFilterDlg::accept() {
  m_set.clear();
  // Only OK writes the set, rebuilding it from the list's texts converted to UTF-8. The caller's
  // set keeps its contents until then.
  for (int i = 0; i < m_list->count(); ++i) m_set.insert(m_list->item(i)->text().toStdString());
  QDialog::accept();
}
