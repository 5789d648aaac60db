// TreeItemInfo and the eight navigation nodes (see the header).
#include "Brondel/views/TreeItemInfo.h"

#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/controls/CommandTarget.h"
#include "Brondel/controls/OwnerDrawListCtrl.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/views/CMainView.h"
#include "Brondel/views/CSelectorWnd.h"
#include "Brondel/views/DocumentsView.h"
#include "Brondel/views/ExternalModuleView.h"
#include "Brondel/views/FuncPanel.h"
#include "Brondel/views/MBAliasView.h"
#include "Brondel/views/MailSubscribersView.h"
#include "Brondel/views/MailTitleView.h"
#include "Brondel/views/MailBackView.h"
#include "Brondel/views/MainUserListView.h"
#include "Brondel/views/POP3RobotView.h"
#include "Brondel/views/VHostListView.h"

namespace {

// Control id of a node's only list, or of the master list inside a selector.
constexpr int kListId = 101;
// Control id of a selector's lower list, which shows the rows of the entry chosen in the master
// list.
constexpr int kLowerListId = 102;

// Gives a list its control id and the connection record, and loads it.
QWidget* LoadedList(OwnerDrawListCtrl* view, ControlRecord* record) {
  SetControlId(view, kListId);
  view->SetRecord(record);
  // The list loads at creation, so the first showing already has rows; this is why Activate marks
  // a new view as not stale.
  view->HandleCommand(CommandTarget::kRefresh);
  return view;
}

}  // namespace

TreeItemInfo::TreeItemInfo(int kind, CMainView* pane, ControlRecord* record)
    : m_kind(kind), m_pane(pane), m_record(record) {}

// Clears the pane's active child before deleting, so the pane is not left pointing at a deleted
// widget. The QPointer reads null once Qt has destroyed the view with its parent, so that case
// deletes nothing here.
TreeItemInfo::~TreeItemInfo() {
  if (m_view) {
    if (m_pane && m_pane->Active() == m_view) m_pane->SetActive(nullptr);
    delete m_view.data();
  }
}

void TreeItemInfo::Register(int commandId, FuncPanel* panel) {
  m_commandId = commandId;
  m_panel = panel;
  panel->Enter(commandId, this);
}

int TreeItemInfo::Activate() {
  if (!m_view) {
    m_view = CreateView();
    // Only a view that was actually made is counted. The base CreateView returns null, so such a
    // node tries again on each activation and stays at zero.
    if (m_view) ++m_viewsCreated;
    m_stale = false;
  }
  if (m_pane) m_pane->SetActive(m_view);
  // Only an existing view that missed a session change while hidden gets here, and it reloads
  // after it has become the pane's active child.
  if (m_stale) {
    m_stale = false;
    Refresh();
  }
  return 0;
}

void TreeItemInfo::Refresh() {
  // A view that is not a CommandTarget is left as it is.
  if (auto* target = dynamic_cast<CommandTarget*>(m_view.data()))
    target->HandleCommand(CommandTarget::kRefresh);
}

void TreeItemInfo::SessionChanged() {
  if (!m_view) return;
  // The chosen entry is dropped whether the view is shown or hidden, so the lower list never keeps
  // rows of a host or list from the old session.
  ForgetChoice();
  // Without a connection a refresh only empties the view.
  const bool connected = m_record && m_record->IsConnected();
  // Connected and hidden means the reload is put off until the next Activate. Disconnected
  // refreshes now even when hidden, because that only empties the rows. Shown refreshes now. For
  // example, a reconnect while another node is on the pane sets m_stale here.
  m_stale = connected && !(m_pane && m_pane->Active() == m_view);
  if (!m_stale) Refresh();
}

void SelectorItemInfo::ForgetChoice() {
  // Returns the selector to its master list.
  if (CSelectorWnd* s = Selector()) s->Back();
}

void TIMailingLists::ForgetChoice() {
  SelectorItemInfo::ForgetChoice();
  if (auto* members = Selector() ? qobject_cast<MailSubscribersView*>(Selector()->Lower()) : nullptr)
    members->ShowList(-1);
}

void TIVHostList::ForgetChoice() {
  SelectorItemInfo::ForgetChoice();
  if (auto* mailboxes = Selector() ? qobject_cast<VMailboxView*>(Selector()->Lower()) : nullptr)
    mailboxes->ShowHost(-1);
}

void SelectorItemInfo::ClearChoices() {
  if (CSelectorWnd* s = Selector()) s->ClearChoices();
}

void SelectorItemInfo::RemoveChoice(const QVariant& data) {
  if (CSelectorWnd* s = Selector()) s->RemoveChoice(data);
}

void SelectorItemInfo::AddChoice(const QString& text, const QVariant& data) {
  if (CSelectorWnd* s = Selector()) s->AddChoice(text, data);
}

// Null until the view exists, and also when the view is not a CSelectorWnd.
CSelectorWnd* SelectorItemInfo::Selector() const { return qobject_cast<CSelectorWnd*>(View()); }

QWidget* TIAccount::CreateView() {
  auto* view = new MainUserListView(Pane());
  SetControlId(view, kListId);
  view->SetRecord(Record());
  // The view takes Panel() as it is at creation, so Register must come before the first Activate
  // for the list to get the panel.
  view->SetPanel(Panel());
  view->HandleCommand(CommandTarget::kRefresh);
  return view;
}

QWidget* TIMailingLists::CreateView() {
  auto* titles = new MailTitleView;
  auto* members = new MailSubscribersView;
  SetControlId(titles, kListId);
  SetControlId(members, kLowerListId);
  titles->SetRecord(Record());
  members->SetRecord(Record());
  auto* selector = new CTitleSelectorWnd(titles, members, Pane());
  // The master list feeds the selector's choices from its rows, so this link must exist before the
  // refresh below fills it.
  titles->SetSelector(selector);
  // Choosing a mailing list in the selector reloads the members list for that list.
  QObject::connect(selector, &CTitleSelectorWnd::listChosen, members, &MailSubscribersView::ShowList);
  titles->HandleCommand(CommandTarget::kRefresh);
  members->HandleCommand(CommandTarget::kRefresh);
  return selector;
}

QWidget* TIDocuments::CreateView() { return LoadedList(new DocumentsView(Pane()), Record()); }
QWidget* TIMailBack::CreateView() { return LoadedList(new MailBackView(Pane()), Record()); }
QWidget* TIPOP3Robot::CreateView() { return LoadedList(new POP3RobotView(Pane()), Record()); }
QWidget* TIMBAlias::CreateView() { return LoadedList(new MBAliasView(Pane()), Record()); }
QWidget* TIExtModule::CreateView() { return LoadedList(new ExternalModuleView(Pane()), Record()); }

QWidget* TIVHostList::CreateView() {
  auto* hosts = new VHostListView;
  auto* mailboxes = new VMailboxView;
  SetControlId(hosts, kListId);
  SetControlId(mailboxes, kLowerListId);
  hosts->SetRecord(Record());
  mailboxes->SetRecord(Record());
  auto* selector = new CVHostSelectorWnd(hosts, mailboxes, Pane());
  // Must come before the refresh at the end, or the loaded hosts would never become choices.
  hosts->SetSelector(selector);
  // Only the hosts are loaded. The mailbox list stays empty with host token -1 until a host is
  // chosen and hostChosen calls ShowHost.
  QObject::connect(selector, &CVHostSelectorWnd::hostChosen, mailboxes, &VMailboxView::ShowHost);
  hosts->HandleCommand(CommandTarget::kRefresh);
  return selector;
}
