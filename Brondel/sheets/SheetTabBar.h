// SheetTabBar: the tabs of a property sheet, laid out in as many rows as the sheet's width needs
// instead of one row behind scroll arrows. Each row of a multi-row set is stretched to the full width,
// and the row holding the chosen tab sits at the bottom, next to the page.
#pragma once
#include <QStringList>
#include <QWidget>
#include <vector>

class SheetTabBar : public QWidget {
  Q_OBJECT
 public:
  explicit SheetTabBar(QWidget* parent = nullptr);

  int AddTab(const QString& text);
  int Count() const { return int(m_texts.size()); }
  QString TabText(int index) const { return m_texts.value(index); }
  int CurrentIndex() const { return m_current; }
  // Chooses a tab (no signal when it is already chosen or out of range).
  void SetCurrentIndex(int index);
  // Where the tab is drawn at the bar's present width.
  QRect TabRect(int index) const;
  int RowCount() const { return int(RowsFor(width()).size()); }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 signals:
  void currentChanged(int index);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  using Rows = std::vector<std::vector<int>>;
  // The width a tab needs for its text.
  int TabWidth(int index) const;
  int TabHeight() const;
  // The tabs of each row, first row first, each row filled up to width.
  Rows Pack(int width) const;
  int NarrowestFor(size_t rows, int low, int high) const;
  // The rows at width: as few as fit, their tabs spread evenly.
  Rows RowsFor(int width) const;
  // Every tab's rectangle at width: the chosen tab's row at the bottom.
  std::vector<QRect> Layout(int width) const;

  QStringList m_texts;
  int m_current = -1;
};
