// OwnerDrawListCtrl: the base of every list view of the console. A report-style list (QTreeView
// over the view's own model) in the console's colours, with a row height that follows the font, cells
// drawn by their column's kind (text, an icon by index, a colour swatch) and a dotted frame on the row
// with the focus. The header is an OwnerDrawHeaderCtrl (push-button items, a tip per column); icons
// and bold or italic cells come from the model's DecorationRole and FontRole.
#pragma once
#include <QColor>
#include <QIcon>
#include <QTreeView>
#include <vector>

#include "Brondel/controls/CommandTarget.h"

class ControlRecord;
class OwnerDrawHeaderCtrl;

class OwnerDrawListCtrl : public QTreeView, public CommandTarget {
  Q_OBJECT
 public:
  enum ColumnKind : int { kText = 0, kIcon = 1, kColour = 2 };
  static const QColor kBackground;
  static const QColor kSelection;
  static const QColor kHighlight;  // kept for the views
  static const QColor kFocusFrame;

  explicit OwnerDrawListCtrl(QWidget* parent = nullptr);
  ~OwnerDrawListCtrl() override;

  // The connection record the view works on (given after creation, before its start-up step).
  virtual void SetRecord(ControlRecord* record) { m_record = record; }
  ControlRecord* Record() const { return m_record; }

  OwnerDrawHeaderCtrl* Header() const;

  virtual void SetColumnKind(int column, int kind);
  int ColumnKindOf(int column) const;
  virtual void SetIconCount(int n);
  virtual void SetIcon(int index, const QIcon& icon);
  const QIcon* IconAt(int index) const;
  virtual void SetRowHeight(int height);
  int RowHeight() const { return m_rowHeight; }
  // Sets the font; the row height becomes the text height + 3, or 16 when that is below 13.
  virtual void SetListFont(const QFont& font);

  // CommandTarget: refresh reaches Refresh(); the rest belongs to the views.
  bool HandleCommand(int command) override;
  bool IsCommandEnabled(int command) const override;

 signals:
  // Emitted for every refresh command the view receives.
  void refreshRequested();
  // The selection changed: the main window recomputes which item commands are enabled.
  void commandStateChanged();

 protected:
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
  void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
  // Reloads the view's content from the server; nothing in the base.
  virtual void Refresh() {}

 private:
  ControlRecord* m_record = nullptr;
  std::vector<int> m_columnKinds;
  std::vector<QIcon> m_icons;
  int m_rowHeight = 16;
};
