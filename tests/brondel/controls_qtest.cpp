// The console's own controls and helpers in the offscreen platform: size texts and their exact round
// trip, the octet edit, the octet helpers, the toolbar's press-and-release and its tips, the list's
// colours and focus frame, the header's column tips across a column drag and its red item texts, and
// the string table through the translation layer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>
#include <functional>
#include <vector>

#include "Brondel/app/ConsoleBitmaps.h"
#include "Brondel/controls/IPNumEditCtrl.h"
#include "Brondel/controls/KToolBarCtrl.h"
#include "Brondel/controls/OwnerDrawHeaderCtrl.h"
#include "Brondel/controls/OwnerDrawListCtrl.h"
#include "Brondel/controls/SizeText.h"
#include "Brondel/controls/UiHelpers.h"
#include "brondel/ScriptedConsoleUi.h"

namespace {

TEST(SizeText, FormatAndParse) {
  const struct {
    uint32_t size;
    const char* text;
  } formats[] = {{0, "0"},       {1023, "1023"},  {1024, "1K"},
                 {1536, "1.5K"}, {1048576, "1M"}, {5000000, "4.76837M"}};
  for (const auto& c : formats) EXPECT_EQ(FormatSize(c.size), c.text) << c.size;

  const struct {
    const char* text;
    int result;
    double value;
  } parses[] = {
      {"512K", 0, 524288}, {"1.5M", 0, 1572864}, {"2k", 0, 2048},       {"", 0, 0},
      {"12", 0, 12},       {".5K", 0, 512},      {"3Mxyz", 0, 3145728}, {"12X", 1, 0},
      {"512 K", 1, 0},     {"K", 1, 0},          {"1.", 2, 0},          {"1.K", 2, 0},
  };
  for (const auto& c : parses) {
    ParseSizeString parser;
    EXPECT_EQ(parser.Parse(c.text), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_DOUBLE_EQ(parser.Value(), c.value) << c.text;
    }
  }
}

TEST(SizeText, UntouchedSizesComeBackExactly) {
  for (uint32_t quota : {1000000u, 5000000u, 1536u, 999u, 0xFFFFFFFFu}) {
    SizeField field;
    const std::string shown = field.Show(quota);
    uint32_t back = 0;
    ASSERT_EQ(field.Read(shown, back), 0) << quota;
    EXPECT_EQ(back, quota) << shown;
  }
  // An edited text is parsed.
  SizeField field;
  field.Show(1000000);
  uint32_t value = 0;
  EXPECT_EQ(field.Read("2M", value), 0);
  EXPECT_EQ(value, 2097152u);
  EXPECT_EQ(field.Read("2 M", value), 1);
}

TEST(OctetEdit, RefusesValuesFrom256AndMovesOnAtADot) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* first = new IPNumEditCtrl(&window);
  auto* second = new IPNumEditCtrl(&window);
  layout->addWidget(first);
  layout->addWidget(second);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  first->setFocus();
  QTest::keyClicks(first, QStringLiteral("25"));
  QTest::keyClick(first, Qt::Key_6);
  EXPECT_EQ(first->text(), QStringLiteral("25"));
  QTest::keyClick(first, Qt::Key_5);
  EXPECT_EQ(first->text(), QStringLiteral("255"));
  QTest::keyClick(first, Qt::Key_Period);
  EXPECT_TRUE(second->hasFocus());
  EXPECT_EQ(first->text(), QStringLiteral("255"));
  // Leaving an octet rewrites it as its number.
  QTest::keyClicks(second, QStringLiteral("007"));
  first->setFocus();
  EXPECT_EQ(second->text(), QStringLiteral("7"));
  second->setFocus();
  second->clear();
  first->setFocus();
  EXPECT_EQ(second->text(), QStringLiteral("0"));
}

TEST(OctetHelpers, ReadAndWriteFourOctets) {
  QWidget window;
  const int ids[4] = {1001, 1002, 1003, 1004};
  QLineEdit* edits[4];
  for (int i = 0; i < 4; ++i) {
    edits[i] = new QLineEdit(&window);
    SetControlId(edits[i], ids[i]);
  }
  uint8_t bytes[4] = {9, 9, 9, 9};
  bool allEmpty = false;
  ASSERT_TRUE(ReadOctetEdits(&window, ids, bytes, allEmpty));
  EXPECT_TRUE(allEmpty);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0, 0, 0, 0}));

  const uint8_t written[4] = {192, 168, 0, 1};
  WriteOctetEdits(written, ids, &window);
  edits[3]->setText(QStringLiteral(" 1 "));
  ASSERT_TRUE(ReadOctetEdits(&window, ids, bytes, allEmpty));
  EXPECT_FALSE(allEmpty);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{192, 168, 0, 1}));

  edits[2]->setText(QStringLiteral("300"));
  EXPECT_FALSE(ReadOctetEdits(&window, ids, bytes, allEmpty));
  EXPECT_TRUE(edits[2]->text().isEmpty());
  EXPECT_EQ(bytes[2], 0);  // unchanged from the last good read

  EnableControlList(&window, {1001, 1003, 4242}, false);
  EXPECT_FALSE(edits[0]->isEnabled());
  EXPECT_TRUE(edits[1]->isEnabled());
  EXPECT_FALSE(edits[2]->isEnabled());
  QString text;
  FormatUserAtHost(text, QStringLiteral("alice"), QStringLiteral("example.test"));
  FormatUserAtHost(text, QStringLiteral(" "), QStringLiteral("ignored.test"));
  EXPECT_EQ(text, QStringLiteral("alice@example.test"));
  EXPECT_EQ(LoadStringOrUnknownQ(9999), QStringLiteral("<unknown>"));
  EXPECT_EQ(LoadStringOrUnknownQ(1471), QStringLiteral("Cannot download information from the server."));
}

TEST(ListHelpers, SelectAndDeleteByItemData) {
  QListWidget list;
  list.setSelectionMode(QAbstractItemView::MultiSelection);
  for (int token : {10, 20, 30}) {
    auto* item = new QListWidgetItem(QString::number(token), &list);
    item->setData(Qt::UserRole, token);
  }
  ListBoxSelectByData(&list, 20, false);
  ListBoxSelectByData(&list, 30, true);
  EXPECT_FALSE(list.item(0)->isSelected());
  EXPECT_TRUE(list.item(1)->isSelected());
  EXPECT_TRUE(list.item(2)->isSelected());
  ListBoxSelectByData(&list, 99, false);
  EXPECT_TRUE(list.selectedItems().isEmpty());

  QStandardItemModel model;
  for (int token : {1, 2, 1, 3, 1}) {
    auto* item = new QStandardItem(QString::number(token));
    item->setData(token, Qt::UserRole);
    model.appendRow(item);
  }
  ListViewDeleteByData(&model, 1);
  ASSERT_EQ(model.rowCount(), 2);
  EXPECT_EQ(model.item(0)->text(), QStringLiteral("2"));
  EXPECT_EQ(model.item(1)->text(), QStringLiteral("3"));
}

// A toolbar of two buttons, Connect at (15, 6) and Disconnect at (52, 6), 32 by 32, with its status
// bar, which shows a state while it shows no tip.
struct TwoButtonToolbar {
  QWidget parent;
  KToolBarCtrl toolbar{&parent, 32, 32};
  QStatusBar status{&parent};
  QLabel* state = new QLabel(QStringLiteral("Connected to mail.example.test"));
  static constexpr QPoint kOnConnect{20, 20}, kOnDisconnect{60, 20}, kOffTheToolbar{300, 90};

  TwoButtonToolbar() {
    parent.resize(400, 100);
    status.setGeometry(0, 70, 400, 30);
    status.addWidget(state, 1);
    toolbar.SetStatusBar(&status);
    toolbar.AddButton(1417, ConsoleBitmap(1612), ConsoleBitmap(1613), QStringLiteral("Connect"));
    toolbar.AddButton(1418, ConsoleBitmap(1616), ConsoleBitmap(1617), QStringLiteral("Disconnect"));
    parent.show();
  }
};

TEST(Toolbar, LayoutAndPictures) {
  TwoButtonToolbar t;
  EXPECT_FALSE(t.toolbar.AddButton(1, ConsoleBitmap(1612), QPixmap(), QStringLiteral("missing picture")));
  ASSERT_EQ(t.toolbar.Items().size(), 2u);
  EXPECT_EQ(t.toolbar.Items()[0].rect, QRect(15, 6, 32, 32));
  EXPECT_EQ(t.toolbar.Items()[1].rect, QRect(15 + 32 + 5, 6, 32, 32));
  EXPECT_EQ(t.toolbar.height(), 32 + 2 * 6);
  EXPECT_EQ(t.toolbar.width(), t.parent.width());
  EXPECT_EQ(t.toolbar.HitTest(QPoint(10, 10)), -1);
}

// Connect pressed, the mouse moved as listed, then released: the command goes out only when the
// release is over the button pressed, and while held the button looks pressed only with the mouse
// over it.
TEST(Toolbar, AButtonFiresOnlyWhenReleasedOverIt) {
  using T = TwoButtonToolbar;
  struct Move {
    QPoint to;
    bool looksPressed;
  };
  const struct {
    const char* what;
    std::vector<Move> moves;
    QPoint release;
    bool fires;
  } cases[] = {
      {"pressed and released", {}, T::kOnConnect, true},
      {"released off the toolbar", {{T::kOffTheToolbar, false}}, T::kOffTheToolbar, false},
      {"released off the toolbar without a move between", {}, T::kOffTheToolbar, false},
      {"released over the other button", {{T::kOnDisconnect, false}}, T::kOnDisconnect, false},
      {"dragged off and back before the release",
       {{T::kOffTheToolbar, false}, {T::kOnConnect + QPoint(5, 5), true}},
       T::kOnConnect + QPoint(5, 5),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwoButtonToolbar t;
    QSignalSpy fired(&t.toolbar, &KToolBarCtrl::commandFired);
    QTest::mousePress(&t.toolbar, Qt::LeftButton, {}, T::kOnConnect);
    EXPECT_TRUE(t.toolbar.Items()[0].isPressed);
    for (const Move& m : c.moves) {
      QTest::mouseMove(&t.toolbar, m.to);
      EXPECT_EQ(t.toolbar.Items()[0].isPressed, m.looksPressed) << m.to.x() << "," << m.to.y();
    }
    QTest::mouseRelease(&t.toolbar, Qt::LeftButton, {}, c.release);
    EXPECT_FALSE(t.toolbar.Items()[0].isPressed);
    // The command is posted: let it arrive.
    QCoreApplication::processEvents();
    EXPECT_EQ(fired.count(), c.fires ? 1 : 0);
    // The toolbar takes the next press as usual.
    QTest::mouseClick(&t.toolbar, Qt::LeftButton, {}, T::kOnDisconnect);
    QCoreApplication::processEvents();
    QList<int> commands;
    for (const QList<QVariant>& signal : fired) commands << signal[0].toInt();
    EXPECT_EQ(commands, (c.fires ? QList<int>{1417, 1418} : QList<int>{1418}));
  }
}

// The status bar shows the tip of the button under the mouse, and what it showed before once the
// mouse is over no button, inside the toolbar or out of it.
TEST(Toolbar, TheTipGoesWhenTheMouseLeavesTheButtons) {
  using T = TwoButtonToolbar;
  const struct {
    const char* what;
    std::function<void(T&)> away;
  } cases[] = {
      {"to the toolbar's margin", [](T& t) { QTest::mouseMove(&t.toolbar, QPoint(5, 20)); }},
      {"out of the toolbar straight from the button",
       [](T& t) {
         QEvent leave(QEvent::Leave);
         QCoreApplication::sendEvent(&t.toolbar, &leave);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwoButtonToolbar t;
    QTest::mouseMove(&t.toolbar, T::kOnDisconnect);
    EXPECT_EQ(t.status.currentMessage(), QStringLiteral("Disconnect"));
    EXPECT_FALSE(t.state->isVisible());
    c.away(t);
    EXPECT_EQ(t.status.currentMessage(), QString());
    EXPECT_TRUE(t.state->isVisible());
    // Back over a button: its tip again.
    QTest::mouseMove(&t.toolbar, T::kOnConnect);
    EXPECT_EQ(t.status.currentMessage(), QStringLiteral("Connect"));
  }
}

TEST(ListControl, FocusedSelectedRowShowsTheSelectionColourAndTheDottedFrame) {
  QStandardItemModel model(2, 2);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) model.setItem(r, c, new QStandardItem(QString()));
  OwnerDrawListCtrl list;
  list.setModel(&model);
  list.resize(300, 120);
  list.show();
  list.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&list));
  const QModelIndex first = model.index(0, 0);
  list.setCurrentIndex(first);
  list.selectionModel()->select(first, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  list.setFocus();
  const QImage image = list.viewport()->grab().toImage();
  const QRect row = list.visualRect(first);
  EXPECT_EQ(QColor(image.pixel(row.center())), OwnerDrawListCtrl::kSelection);
  // The dotted frame runs along the row's edge: some pixels of its top line are the frame colour.
  int framePixels = 0;
  for (int x = row.left(); x < row.right(); ++x)
    framePixels += QColor(image.pixel(x, row.top())) == OwnerDrawListCtrl::kFocusFrame;
  EXPECT_GT(framePixels, 2);
  const QRect other = list.visualRect(model.index(1, 0));
  EXPECT_EQ(QColor(image.pixel(other.center())), OwnerDrawListCtrl::kBackground);
  EXPECT_GE(list.RowHeight(), 16);

  // Column kinds: beyond the columns is ignored.
  list.SetColumnKind(1, OwnerDrawListCtrl::kColour);
  list.SetColumnKind(5, OwnerDrawListCtrl::kIcon);
  EXPECT_EQ(list.ColumnKindOf(1), OwnerDrawListCtrl::kColour);
  EXPECT_EQ(list.ColumnKindOf(5), OwnerDrawListCtrl::kText);
}

TEST(ListHeader, ColumnTipsFollowAColumnDrag) {
  OwnerDrawListCtrl list;
  QStandardItemModel model(0, 4);
  model.setHorizontalHeaderLabels({"Title", "Allow anyone to subscribe", "Replace the sender", "Owner"});
  list.setModel(&model);
  list.resize(400, 200);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  OwnerDrawHeaderCtrl* header = list.Header();
  for (int c = 0; c < 4; ++c) header->resizeSection(c, c == 0 ? 100 : 30);
  header->SetColumnTip(1, QStringLiteral("Allow anyone to subscribe"));
  header->SetColumnTip(2, QStringLiteral("Replace the sender"));
  header->SetColumnTip(9, QStringLiteral("beyond the columns"));  // ignored
  const int y = header->height() / 2;
  // Each tip over its own strip; none over a column without one.
  EXPECT_EQ(header->TipAt(QPoint(115, y)), QStringLiteral("Allow anyone to subscribe"));
  EXPECT_EQ(header->TipAt(QPoint(145, y)), QStringLiteral("Replace the sender"));
  EXPECT_EQ(header->TipAt(QPoint(50, y)), QString());
  EXPECT_EQ(header->TipAt(QPoint(175, y)), QString());
  EXPECT_EQ(header->TipStrip(1), QRect(100, 0, 30, header->height()));

  // The first column's edge dragged 60 pixels to the right: the tips move with their columns.
  QWidget* strip = header->viewport();
  QTest::mousePress(strip, Qt::LeftButton, {}, QPoint(99, y));
  QMouseEvent move(QEvent::MouseMove, QPointF(159, y), strip->mapToGlobal(QPointF(159, y)), Qt::NoButton,
                   Qt::LeftButton, {});
  QApplication::sendEvent(strip, &move);
  QTest::mouseRelease(strip, Qt::LeftButton, {}, QPoint(159, y));
  ASSERT_EQ(header->sectionSize(0), 160);
  EXPECT_EQ(header->TipAt(QPoint(115, y)), QString());
  EXPECT_EQ(header->TipAt(QPoint(175, y)), QStringLiteral("Allow anyone to subscribe"));
  EXPECT_EQ(header->TipAt(QPoint(205, y)), QStringLiteral("Replace the sender"));

  // A column moved before another: its strip goes with it.
  header->moveSection(2, 0);
  EXPECT_EQ(header->TipAt(QPoint(15, y)), QStringLiteral("Replace the sender"));
  EXPECT_EQ(header->TipAt(QPoint(205, y)), QStringLiteral("Allow anyone to subscribe"));

  // The tooltip shown over a strip is the column's tip.
  QHelpEvent help(QEvent::ToolTip, QPoint(205, y), strip->mapToGlobal(QPoint(205, y)));
  QApplication::sendEvent(strip, &help);
  EXPECT_EQ(QToolTip::text(), QStringLiteral("Allow anyone to subscribe"));
}

// Each item's text is drawn in red on its button, whatever the palette's button text says.
TEST(ListHeader, ItemTextsAreDrawnRed) {
  OwnerDrawListCtrl list;
  QStandardItemModel model(0, 2);
  model.setHorizontalHeaderLabels({"MMMMMM", "WWWWWW"});
  list.setModel(&model);
  list.resize(400, 200);
  OwnerDrawHeaderCtrl* header = list.Header();
  QPalette palette = header->palette();
  palette.setColor(QPalette::ButtonText, Qt::blue);
  header->setPalette(palette);
  QFont big = header->font();
  big.setPointSize(20);
  big.setBold(true);
  header->setFont(big);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  header->resizeSection(0, 200);
  const QImage image = header->grab().toImage();
  // Per column: pixels of the text colour, and of the palette's.
  for (int column = 0; column < 2; ++column) {
    const int left = header->sectionViewportPosition(column);
    int red = 0, blue = 0;
    for (int x = left; x < left + header->sectionSize(column) && x < image.width(); ++x) {
      for (int y = 0; y < image.height(); ++y) {
        const QColor c = image.pixelColor(x, y);
        if (c.red() > 200 && c.green() < 60 && c.blue() < 60) ++red;
        if (c.blue() > 200 && c.red() < 60 && c.green() < 60) ++blue;
      }
    }
    EXPECT_GT(red, 20) << column;
    EXPECT_EQ(blue, 0) << column;
  }
  EXPECT_EQ(OwnerDrawHeaderCtrl::kTextColour, QColor(255, 0, 0));
}

}  // namespace
