// FuncPanel: the navigation panel (see the header).
#include "Brondel/views/FuncPanel.h"

#include "Brondel/views/CMainView.h"
#include "Brondel/views/TreeItemInfo.h"

// Entry i is the command id of the i-th node that Fill creates. For example, TIDocuments, the
// third node, gets 1502, and TIAccount, the first, gets 1500.
const int FuncPanel::kNodeIds[8] = {1500, 1505, 1502, 1501, 1507, 1506, 1503, 1509};

FuncPanel::FuncPanel(CMainView* pane, ControlRecord* record) : m_pane(pane), m_record(record) {}

FuncPanel::~FuncPanel() {
  // The map holds raw pointers to the nodes that m_nodes owns, so it is emptied before those nodes
  // are freed.
  m_map.clear();
  m_nodes.clear();
}

void FuncPanel::Fill() {
  m_nodes.push_back(std::make_unique<TIAccount>(m_pane, m_record));
  m_nodes.push_back(std::make_unique<TIMailingLists>(m_pane, m_record));
  m_nodes.push_back(std::make_unique<TIDocuments>(m_pane, m_record));
  m_nodes.push_back(std::make_unique<TIMailBack>(m_pane, m_record));
  m_nodes.push_back(std::make_unique<TIPOP3Robot>(m_pane, m_record));
  m_nodes.push_back(std::make_unique<TIMBAlias>(m_pane, m_record));
  m_nodes.push_back(std::make_unique<TIExtModule>(m_pane, m_record));
  m_nodes.push_back(std::make_unique<TIVHostList>(m_pane, m_record));
  // Register is the node's call back into Enter, which fills m_map; until this loop runs, Node and
  // Select find nothing.
  for (size_t i = 0; i < m_nodes.size(); ++i) m_nodes[i]->Register(kNodeIds[i], this);
  // 1500 belongs to the first node, TIAccount, so the panel opens on the mailboxes.
  Select(1500);
}

void FuncPanel::Select(int commandId) {
  TreeItemInfo* node = Node(commandId);
  // An unknown id leaves both the shown node and m_current unchanged.
  if (!node) return;
  node->Activate();
  // The view pane is repainted after the node has put its view in place.
  if (m_pane) m_pane->update();
  m_current = commandId;
}

void FuncPanel::SessionChanged() {
  for (const auto& node : m_nodes) node->SessionChanged();
}

TreeItemInfo* FuncPanel::Node(int commandId) const {
  auto it = m_map.find(commandId);
  return it == m_map.end() ? nullptr : it->second;
}
