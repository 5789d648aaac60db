// EveryList: what the tests that work every list of the console against a real engine share: the ten
// lists (both lists of each selector), how each one's Add dialog is filled for a name, and a list
// shown as the administrator shows it.
#pragma once
#include <QComboBox>
#include <QString>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Brondel/app/CMainFrame.h"
#include "Brondel/dialogs/CMailboxPropertiesSheet.h"
#include "Brondel/dialogs/CVirtualDomainPropertiesDlg.h"
#include "Brondel/dialogs/DialogAddExtModule.h"
#include "Brondel/dialogs/DialogAddList.h"
#include "Brondel/dialogs/DialogAddMailBoxAlias.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/DlgAddPOP3Robot.h"
#include "Brondel/dialogs/DlgAskSubscriber.h"
#include "Brondel/dialogs/DlgAutoMailBack.h"
#include "Brondel/dialogs/DlgDocumentInfo.h"
#include "Brondel/dialogs/VirtualMailboxPropertiesDlg.h"
#include "Brondel/views/CSelectorWnd.h"
#include "Brondel/views/FuncPanel.h"
#include "Brondel/views/RecordListView.h"
#include "Brondel/views/TreeItemInfo.h"
#include "brondel/DialogFill.h"

namespace every_list {

// One list: its navigation node and, for a selector, which of its two lists.
struct List {
  int node;
  bool lower;                                                 // the selector's detail list
  std::function<DialogRunner::ExecHook(const QString&)> add;  // fills the Add dialog for a name
};

// The ten lists in an order that lets each Add find what it names: the mailbox alice@test.example,
// the document "hours", a mailing list before its members, a virtual host before its mailboxes.
inline const std::vector<List>& All() {
  static const std::vector<List> all = {
      {1500, false,
       [](const QString& name) {
         return Fill({{CMailBoxPropertiesPage1::kName, name},
                      {CMailBoxPropertiesPage2::kPassword, "pw"},
                      {CMailBoxPropertiesPage2::kConfirm, "pw"}});
       }},
      {1506, false,
       [](const QString& name) {
         return Fill({{DialogAddMailBoxAlias::kAlias, name},
                      {DialogAddMailBoxAlias::kForward, "alice@test.example"}});
       }},
      {1502, false,
       [](const QString& name) {
         return Fill({{DlgDocumentInfo::kName, name}, {DlgDocumentInfo::kDescription, "about " + name}});
       }},
      {1501, false,
       [](const QString& name) {
         return Fill({{DlgAutoMailBack::kName, name}, {DlgAutoMailBack::kDocument, "hours"}});
       }},
      {1507, false,
       [](const QString& name) {
         return Fill({{DlgAddPOP3Robot::kUser, name},
                      {DlgAddPOP3Robot::kServer, "pop.isp.example"},
                      {DlgAddPOP3Robot::kPassword, "robot-pw"},
                      {DlgAddPOP3Robot::kTransferTo, "alice@test.example"}});
       }},
      {1503, false,
       [](const QString& name) {
         return Fill({{DialogAddExtModule::kName, name}, {DialogAddExtModule::kPath, "/bin/true"}});
       }},
      {1505, false,
       [](const QString& name) {
         return Fill({{DialogAddList::kTitle, name}}, DialogAddList::kOpen);
       }},
      {1505, true,
       [](const QString& name) {
         return Fill({{DlgAskSubscriber::kAddress, name + "@test.example"}});
       }},
      {1509, false,
       [](const QString& name) {
         return Fill({{CVirtualDomainPropertiesDlg::kName, name}}, CVirtualDomainPropertiesDlg::kRegular);
       }},
      {1509, true,
       [](const QString& name) {
         return Fill({{VirtualMailboxProperiesDlg::kName, name},
                      {VirtualMailboxProperiesDlg::kForward, "alice@test.example"}});
       }},
  };
  return all;
}

// The list of a node (and, for a selector, which of its two lists).
inline const List& Of(int node, bool lower) {
  for (const List& list : All()) {
    if (list.node == node && list.lower == lower) return list;
  }
  throw std::out_of_range("no such list");
}

inline std::string Where(const List& list) {
  return std::to_string(list.node) + (list.lower ? " lower" : "");
}

// Shows the list as the administrator would: its node, then the selector's master list or, for the
// detail list, the first entry of the master list (offered without a pick). Null when the detail
// list has no entry to show.
inline RecordListView* Show(CMainFrame& frame, const List& list) {
  frame.RunCommand(list.node);
  QWidget* shown = frame.Panel().Node(list.node)->View();
  if (auto* selector = qobject_cast<CSelectorWnd*>(shown)) {
    if (list.lower) {
      if (selector->ChoiceBox()->count() == 0) return nullptr;
      selector->Go();
    } else {
      selector->Back();
    }
    shown = selector->Shown();
  }
  return qobject_cast<RecordListView*>(shown);
}

// The list, shown or not (for a selector, the one of its two lists it names).
inline RecordListView* Find(CMainFrame& frame, const List& list) {
  QWidget* view = frame.Panel().Node(list.node)->View();
  if (auto* selector = qobject_cast<CSelectorWnd*>(view))
    view = list.lower ? selector->Lower() : selector->Upper();
  return qobject_cast<RecordListView*>(view);
}

}  // namespace every_list
