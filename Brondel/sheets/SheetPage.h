// SheetPage: one page of a settings sheet or wizard. Its controls are built the first time it is shown
// (its window then exists and it loads its fields from the live settings); only a page whose window
// exists writes back when the sheet closes with OK. Controls carry their ids as object names, so the
// pages, the tests and the gallery find them by id (FindControl).
#pragma once
#include <QString>
#include <QWidget>

#include "Ostrel/shared/VirtualAgentParameters.h"

class ConsoleUi;
class ControlRecord;
class QBoxLayout;
class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class SetupFontClass;

class SheetPage : public QWidget {
  Q_OBJECT
 public:
  SheetPage(int dialogId, const QString& title, QWidget* parent = nullptr);

  int DialogId() const { return m_dialogId; }
  const QString& Title() const { return m_title; }
  // Set by the sheet before the page is shown.
  void SetContext(ControlRecord* record, ConsoleUi* ui, SetupFontClass* fonts);
  ControlRecord* Record() const { return m_record; }
  ConsoleUi* Ui() const { return m_ui; }
  SetupFontClass* Fonts() const { return m_fonts; }

  bool IsCreated() const { return m_created; }
  // Builds the controls (once) without loading anything. The sheet builds every page before it is
  // first shown, so that its one size fits the largest page.
  void EnsureBuilt();
  // Builds the controls and initialises the page the first time.
  void EnsureCreated();

  // Each time the page becomes the shown one.
  virtual void OnSetActive() {}
  // Before another page is shown or the sheet closes with OK; false keeps the page.
  virtual bool OnKillActive() { return true; }
  // The sheet closed with OK: write the page's fields back.
  virtual void OnOK() {}

  // Typed access to a control by id (null when missing or of another kind).
  template <class T>
  T* Control(int id) const {
    return findChild<T*>(QString::number(id));
  }

 protected:
  virtual void BuildControls(QBoxLayout* layout) = 0;
  // The fonts of the page's headings, set once its controls are built and have the display font.
  virtual void ApplyFonts() {}
  virtual void OnInitDialog() {}

  // Builders: each control gets its id; a layout of null adds nothing to a layout.
  QCheckBox* AddCheck(QBoxLayout* layout, int id, const QString& text);
  QRadioButton* AddRadio(QBoxLayout* layout, QButtonGroup* group, int index, int id, const QString& text);
  QLineEdit* AddEdit(QBoxLayout* layout, int id, const QString& label, int maxLength = 0);
  // A number edit whose arrows and value, typed or loaded, keep to low..high (a setting without a
  // range of its own).
  QSpinBox* AddNumber(QBoxLayout* layout, int id, const QString& label, int low, int high,
                      const QString& unit = QString());
  // A number edit for a setting kept in a range: the arrows stay within low..high and the value keeps
  // to the range, shown in units of scale (a time out kept in milliseconds edited in minutes: 60000).
  QSpinBox* AddSettingNumber(QBoxLayout* layout, int id, const QString& label, int low, int high,
                             const QString& unit, VirtualAgentParameters::Range range, int scale = 1);
  // A number edit without any bound on its value; the arrows stay within low..high.
  QSpinBox* AddUnboundedNumber(QBoxLayout* layout, int id, const QString& label, int low, int high,
                               const QString& unit = QString());
  QPushButton* AddButton(QBoxLayout* layout, int id, const QString& text);
  QLabel* AddLabel(QBoxLayout* layout, int id, const QString& text);
  QGroupBox* AddGroup(QBoxLayout* layout, int id, const QString& title, QBoxLayout*& inner);

 private:
  // Names the spin box, places it after its label and before its unit.
  QSpinBox* AddNumberIn(QBoxLayout* layout, int id, const QString& label, const QString& unit,
                        QSpinBox* spin);

  int m_dialogId;
  QString m_title;
  ControlRecord* m_record = nullptr;
  ConsoleUi* m_ui = nullptr;
  SetupFontClass* m_fonts = nullptr;
  bool m_built = false;
  bool m_created = false;
};

// The checked button's index in a group (-1 none).
int CheckedIndex(const QButtonGroup* group);
void CheckIndex(QButtonGroup* group, int index);
