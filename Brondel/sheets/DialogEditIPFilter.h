// DialogEditIPFilter: "IP Address Access Restrictions": edits one IP filter list: who is let in by
// default ("Granted access" = everyone but the listed ranges, the list's exclude flag 1) and the ranges.
// In class mode the list names the peers of a connection class: the default is fixed to "Denied access"
// and OK always stores the flag 1. The caller copies its list in and, after OK, out.
#pragma once
#include <QDialog>

#include "Ostrel/shared/IPFilterList.h"

class ConsoleUi;
class QButtonGroup;
class QListWidget;

class DialogEditIPFilter : public QDialog {
  Q_OBJECT
 public:
  enum ControlId : int {
    kGranted = 1003,
    kDenied = 1002,
    kFrom0 = 1154,  // 1154-1157
    kTo0 = 1158,    // 1158-1161
    kAdd = 1030,
    kRanges = 1162,
    kDelete = 1092,
    kAddPrivate = 1089,
  };

  DialogEditIPFilter(ConsoleUi& ui, QWidget* parent = nullptr);
  void SetClassMode(bool on) { m_classMode = on; }
  IPFilterList& List() { return m_list; }
  // Shows the list (before the dialog runs; also done when it is first shown).
  void Initialise();

  void OnAdd();
  void OnDelete();
  void OnAddPrivate();
  void accept() override;
  QListWidget* Ranges() const { return m_ranges; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ShowIPFilterList();
  void ReadIPFilterList();

  ConsoleUi& m_ui;
  bool m_classMode = false;
  bool m_initialised = false;
  IPFilterList m_list;
  QButtonGroup* m_default;
  QListWidget* m_ranges;
};
