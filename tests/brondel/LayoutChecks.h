// Geometry checks for the console's windows as shown (and, for a property sheet, paged through its
// tabs as a click on each does): every visible control lies inside its
// container, no two controls of one container overlap, none is smaller than it needs (a wrapped label
// as tall as its text at its width, a list showing each row whole), and a label with a mnemonic "&" has
// the buddy that turns it into an underline instead of a shown ampersand.
#pragma once
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <string>
#include <vector>

#include "Brondel/sheets/PropertySheet.h"
#include "Brondel/sheets/SheetPage.h"
#include "Brondel/sheets/SheetTabBar.h"

namespace layout_check {

inline std::string Name(const QWidget* w) {
  QString text = w->objectName();
  if (auto* label = qobject_cast<const QLabel*>(w)) text += QStringLiteral(" \"%1\"").arg(label->text());
  return (QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ') + text).toStdString();
}

// The widths and heights a control needs to be drawn whole.
inline void ExpectWhole(const QWidget* w) {
  const QSize min = w->minimumSizeHint();
  if (auto* button = qobject_cast<const QPushButton*>(w)) {
    // The style asks a wide minimum of push buttons; a narrow one needs only room for its text.
    const int text = button->fontMetrics().horizontalAdvance(button->text().remove(QLatin1Char('&')));
    EXPECT_GE(button->width(), text + 8) << Name(w) << " cuts its text";
  } else if (min.isValid()) {
    EXPECT_GE(w->width(), min.width()) << Name(w) << " is narrower than it needs";
  }
  if (min.isValid()) {
    const int needed = w->hasHeightForWidth() ? w->heightForWidth(w->width()) : min.height();
    EXPECT_GE(w->height(), needed) << Name(w) << " is lower than it needs";
  }
  if (auto* label = qobject_cast<const QLabel*>(w)) {
    const QString text = label->text();
    const bool mnemonic = text.contains(QLatin1Char('&')) && !text.contains(QStringLiteral("&&"));
    if (mnemonic) {
      EXPECT_NE(label->buddy(), nullptr) << Name(w) << " shows its ampersand";
    }
  }
  if (auto* view = qobject_cast<const QAbstractItemView*>(w)) {
    const QRect inside = view->viewport()->rect();
    const QAbstractItemModel* model = view->model();
    for (int row = 0; model && row < model->rowCount(); ++row) {
      const QRect item = view->visualRect(model->index(row, 0));
      // A view that cannot scroll must show every row whole.
      if (view->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff) {
        EXPECT_TRUE(inside.contains(item)) << Name(w) << " cuts row " << row;
      }
    }
  }
}

// Checks every visible control below container, container by container.
inline void ExpectLaidOutWhole(const QWidget* container) {
  const QRect area = container->rect();
  const auto children = container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  std::vector<const QWidget*> shown;
  for (const QWidget* child : children) {
    if (!child->isVisible() || child->isWindow()) continue;
    shown.push_back(child);
    EXPECT_TRUE(area.contains(child->geometry()))
        << Name(child) << " lies outside " << Name(container) << ": child at " << child->geometry().x() << ","
        << child->geometry().y() << " " << child->width() << "x" << child->height() << ", container "
        << area.width() << "x" << area.height();
    ExpectWhole(child);
    // Item views and spin boxes own their inner widgets.
    if (!qobject_cast<const QAbstractItemView*>(child) && !child->inherits("QAbstractSpinBox") &&
        !child->inherits("QComboBox"))
      ExpectLaidOutWhole(child);
  }
  for (size_t i = 0; i < shown.size(); ++i) {
    for (size_t j = i + 1; j < shown.size(); ++j) {
      EXPECT_FALSE(shown[i]->geometry().intersects(shown[j]->geometry()))
          << Name(shown[i]) << " overlaps " << Name(shown[j]);
    }
  }
}

// Shows the sheet as its modal run does and clicks every tab: the sheet keeps the size it opened with,
// every tab is drawn whole inside the bar without overlapping another, and every page is laid out whole.
inline void ExpectOneSizeWhilePaging(PropertySheet& sheet) {
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  const QSize size = sheet.size();
  SheetTabBar* tabs = sheet.Tabs();
  for (int i = 0; i < sheet.PageCount(); ++i) {
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->TabRect(i).center());
    QApplication::processEvents();
    ASSERT_EQ(sheet.ActiveIndex(), i);
    const std::string page = sheet.Page(i)->Title().toStdString();
    EXPECT_EQ(sheet.size(), size) << page;
    for (int t = 0; t < tabs->Count(); ++t) {
      EXPECT_TRUE(tabs->rect().contains(tabs->TabRect(t))) << page << ": tab " << t << " is cut";
      for (int u = t + 1; u < tabs->Count(); ++u)
        EXPECT_FALSE(tabs->TabRect(t).intersects(tabs->TabRect(u))) << page << ": tabs " << t << ", " << u;
    }
    ExpectLaidOutWhole(&sheet);
  }
  sheet.hide();
}

}  // namespace layout_check
