// CSelectorWnd: a master list and a detail list in one window. A header band holds a sorted choice
// box of the master entries (the first one offered until the administrator picks one), "View" (Go)
// and "Back"; Go shows the detail list for the chosen entry, Back returns to the master list (enabled
// only while the detail list is shown). Commands and the focus go to the list shown.
// CVHostSelectorWnd (virtual hosts and their mailboxes) and CTitleSelectorWnd (mailing lists and
// their members) differ only in what Go does.
#pragma once
#include <QVariant>
#include <QWidget>

#include "Brondel/controls/CommandTarget.h"

class QComboBox;
class QPushButton;

class CSelectorWnd : public QWidget, public CommandTarget {
  Q_OBJECT
 public:
  enum Mode : int { kUpper = 0, kLower = 1 };
  static constexpr int kChoiceId = 1167;
  static constexpr int kGoId = 1145;
  static constexpr int kBackId = 1039;
  static constexpr int kBandHeight = 34;

  // Takes the two lists as its children.
  CSelectorWnd(QWidget* upper, QWidget* lower, QWidget* parent = nullptr);
  ~CSelectorWnd() override;

  virtual void ClearChoices();
  virtual void RemoveChoice(const QVariant& data);
  // Keeps the choices sorted by text.
  virtual void AddChoice(const QString& text, const QVariant& data);
  virtual void Layout();

  int Mode() const { return m_mode; }
  QWidget* Upper() const { return m_upper; }
  QWidget* Lower() const { return m_lower; }
  QWidget* Shown() const { return m_mode == kUpper ? m_upper : m_lower; }
  QComboBox* ChoiceBox() const { return m_choice; }

  bool HandleCommand(int command) override;
  bool IsCommandEnabled(int command) const override;
  void AddCommands(QMenu& menu) override;

 signals:
  // Go or Back showed the other list.
  void shownChanged();

 public slots:
  void Go();
  void Back();

 protected:
  // The subclass's reaction to Go for the chosen entry.
  virtual void OnGo(int index, const QVariant& data);
  void SetMode(int mode) { m_mode = mode; }
  void resizeEvent(QResizeEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  QComboBox* m_choice;
  QPushButton* m_go;
  QPushButton* m_back;
  QWidget* m_upper;
  QWidget* m_lower;
  int m_mode = kUpper;
  bool m_picked = false;  // the administrator picked an entry since the choices were cleared
};

// Go: the detail list takes the chosen entry's data (a host token or a list token) and reloads.
class CVHostSelectorWnd : public CSelectorWnd {
  Q_OBJECT
 public:
  using CSelectorWnd::CSelectorWnd;

 signals:
  void hostChosen(int hostToken);

 protected:
  void OnGo(int index, const QVariant& data) override;
};

class CTitleSelectorWnd : public CSelectorWnd {
  Q_OBJECT
 public:
  using CSelectorWnd::CSelectorWnd;

 signals:
  void listChosen(int listToken);

 protected:
  void OnGo(int index, const QVariant& data) override;
};
