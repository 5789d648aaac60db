// TreeItemInfo: one node of the navigation panel. It creates its view the first time it is shown
// (as a child of the view pane) and keeps it from then on; the eight subclasses name the view each
// node makes (a list, or a selector of two lists). When the session ends or a new one begins, the
// view lists the rows of the session there is (none without one): at once when it is shown, else
// the next time it is.
#pragma once
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

class CMainView;
class CSelectorWnd;
class ControlRecord;
class FuncPanel;

class TreeItemInfo {
 public:
  TreeItemInfo(int kind, CMainView* pane, ControlRecord* record);
  virtual ~TreeItemInfo();
  TreeItemInfo(const TreeItemInfo&) = delete;
  TreeItemInfo& operator=(const TreeItemInfo&) = delete;

  // Enters the node in the panel under its command id.
  virtual void Register(int commandId, FuncPanel* panel);
  // Creates the view when there is none, activates it and makes it the pane's active child; 0.
  virtual int Activate();
  // Sends the refresh command to the view when it has one.
  virtual void Refresh();
  // The console disconnected or connected anew: the view drops what it shows and, when shown,
  // lists the current session's rows; a hidden view does so when next activated.
  virtual void SessionChanged();

  int Kind() const { return m_kind; }
  int CommandId() const { return m_commandId; }
  QWidget* View() const { return m_view.data(); }
  // How many views this node has made (one for its whole life).
  int ViewsCreated() const { return m_viewsCreated; }

 protected:
  // Makes the node's view, parented to the pane; nothing in the base.
  virtual QWidget* CreateView() { return nullptr; }
  // Forgets what the view was showing beyond its rows (a selector's chosen entry); nothing in the base.
  virtual void ForgetChoice() {}
  CMainView* Pane() const { return m_pane; }
  ControlRecord* Record() const { return m_record; }
  FuncPanel* Panel() const { return m_panel; }

 private:
  int m_kind;
  int m_commandId = 0;
  CMainView* m_pane;
  ControlRecord* m_record;
  FuncPanel* m_panel = nullptr;
  QPointer<QWidget> m_view;
  int m_viewsCreated = 0;
  bool m_stale = false;  // the view has not listed the current session's rows yet
};

// A node whose view is a selector: it passes three calls of its master list on to the selector.
class SelectorItemInfo : public TreeItemInfo {
 public:
  using TreeItemInfo::TreeItemInfo;
  void ClearChoices();
  void RemoveChoice(const QVariant& data);
  void AddChoice(const QString& text, const QVariant& data);
  CSelectorWnd* Selector() const;

 protected:
  // Shows the master list again.
  void ForgetChoice() override;
};

class TIAccount : public TreeItemInfo {
 public:
  TIAccount(CMainView* pane, ControlRecord* record) : TreeItemInfo(0, pane, record) {}

 protected:
  QWidget* CreateView() override;
};

class TIMailingLists : public SelectorItemInfo {
 public:
  TIMailingLists(CMainView* pane, ControlRecord* record) : SelectorItemInfo(3, pane, record) {}

 protected:
  QWidget* CreateView() override;
  // The master list again, and no list's members.
  void ForgetChoice() override;
};

class TIDocuments : public TreeItemInfo {
 public:
  TIDocuments(CMainView* pane, ControlRecord* record) : TreeItemInfo(4, pane, record) {}

 protected:
  QWidget* CreateView() override;
};

class TIMailBack : public TreeItemInfo {
 public:
  TIMailBack(CMainView* pane, ControlRecord* record) : TreeItemInfo(5, pane, record) {}

 protected:
  QWidget* CreateView() override;
};

class TIPOP3Robot : public TreeItemInfo {
 public:
  TIPOP3Robot(CMainView* pane, ControlRecord* record) : TreeItemInfo(6, pane, record) {}

 protected:
  QWidget* CreateView() override;
};

class TIMBAlias : public TreeItemInfo {
 public:
  TIMBAlias(CMainView* pane, ControlRecord* record) : TreeItemInfo(7, pane, record) {}

 protected:
  QWidget* CreateView() override;
};

class TIExtModule : public TreeItemInfo {
 public:
  TIExtModule(CMainView* pane, ControlRecord* record) : TreeItemInfo(8, pane, record) {}

 protected:
  QWidget* CreateView() override;
};

class TIVHostList : public SelectorItemInfo {
 public:
  TIVHostList(CMainView* pane, ControlRecord* record) : SelectorItemInfo(9, pane, record) {}

 protected:
  QWidget* CreateView() override;
  // The master list again, and no host's mailboxes.
  void ForgetChoice() override;
};
