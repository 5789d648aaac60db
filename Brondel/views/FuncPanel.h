// FuncPanel: the console's navigation: eight nodes (mailboxes, mailing lists, documents,
// auto-responders, POP3 robots, aliases, external modules, virtual hosts) by their View menu command
// ids, and the current one. Selecting a node shows its view in the view pane, made on first show.
#pragma once
#include <map>
#include <memory>
#include <vector>

class CMainView;
class ControlRecord;
class TreeItemInfo;

class FuncPanel {
 public:
  // The node commands in the order the panel makes them.
  static const int kNodeIds[8];

  FuncPanel(CMainView* pane, ControlRecord* record);
  virtual ~FuncPanel();
  FuncPanel(const FuncPanel&) = delete;
  FuncPanel& operator=(const FuncPanel&) = delete;

  // Makes and registers the eight nodes, then selects 1500.
  void Fill();
  // An id without a node does nothing; else the node is activated and becomes the current one.
  void Select(int commandId);
  int Current() const { return m_current; }
  TreeItemInfo* Node(int commandId) const;
  TreeItemInfo* CurrentNode() const { return Node(m_current); }
  // The console disconnected or connected anew: every node's view follows (TreeItemInfo::SessionChanged).
  void SessionChanged();
  // Called by TreeItemInfo::Register.
  void Enter(int commandId, TreeItemInfo* node) { m_map[commandId] = node; }

 private:
  CMainView* m_pane;
  ControlRecord* m_record;
  std::vector<std::unique_ptr<TreeItemInfo>> m_nodes;
  std::map<int, TreeItemInfo*> m_map;
  int m_current = 0;
};
