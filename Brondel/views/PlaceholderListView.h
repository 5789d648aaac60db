// PlaceholderListView: the empty list a navigation node shows until its own view is built. It has one
// column naming the list and says that the list is not available in this version of the console.
#pragma once
#include <QStandardItemModel>

#include "Brondel/controls/OwnerDrawListCtrl.h"

class PlaceholderListView : public OwnerDrawListCtrl {
  Q_OBJECT
 public:
  PlaceholderListView(const QString& title, QWidget* parent = nullptr);

 private:
  QStandardItemModel m_model;
};
