// PlaceholderListView: a navigation node's stand-in list (see the header).
#include "Brondel/views/PlaceholderListView.h"

#include <QHeaderView>

PlaceholderListView::PlaceholderListView(const QString& title, QWidget* parent) : OwnerDrawListCtrl(parent) {
  // One column titled with the node's name. The model is a member, so it lives as long as the
  // view.
  m_model.setColumnCount(1);
  auto* column = new QStandardItem(title);
  column->setToolTip(tr("This list is not available in this version of the console."));
  m_model.setHorizontalHeaderItem(0, column);
  auto* row = new QStandardItem(tr("(not available in this version)"));
  // The row is enabled but neither selectable nor editable.
  row->setFlags(Qt::ItemIsEnabled);
  QFont italic = font();
  italic.setItalic(true);
  row->setFont(italic);
  m_model.appendRow(row);
  setModel(&m_model);
  // The lone column fills the view's width.
  header()->setStretchLastSection(true);
}
