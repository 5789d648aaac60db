// DialogAddToList: choosing the mailing lists to join (see the header).
#include "Brondel/dialogs/DialogAddToList.h"

#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "Brondel/controls/UiHelpers.h"

// Each item carries its token under Qt::UserRole, so sorting by title keeps every token paired
// with its title.
DialogAddToList::DialogAddToList(const std::vector<std::pair<int32_t, QString>>& titles, QWidget* parent)
    : QDialog(parent) {
  SetControlId(this, 1367);
  setWindowTitle(tr("Select Titles to Join"));
  auto* layout = new QVBoxLayout(this);
  m_titles = new QListWidget(this);
  SetControlId(m_titles, kTitles);
  // In MultiSelection mode each click toggles one item without needing a modifier key.
  m_titles->setSelectionMode(QAbstractItemView::MultiSelection);
  for (const auto& [token, title] : titles) {
    auto* item = new QListWidgetItem(title, m_titles);
    item->setData(Qt::UserRole, token);
  }
  // The items are sorted once after all are inserted, so the displayed order is title order.
  m_titles->sortItems();
  layout->addWidget(m_titles);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(tr("Join"), QDialogButtonBox::AcceptRole)->setDefault(true);
  buttons->addButton(QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// Rows are walked top to bottom, so tokens come out in displayed title order. The result is empty
// when nothing is selected.
std::vector<int32_t> DialogAddToList::Chosen() const {
  std::vector<int32_t> tokens;
  for (int i = 0; i < m_titles->count(); ++i) {
    if (m_titles->item(i)->isSelected()) tokens.push_back(m_titles->item(i)->data(Qt::UserRole).toInt());
  }
  return tokens;
}
