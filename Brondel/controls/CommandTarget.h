// CommandTarget: a console window that handles the main window's item commands (add 1582, delete
// 1594, properties 1524, refresh 1609) for whatever it shows, and lists its commands for its context
// menu and the main window's Actions menu. The view pane hands each command to its active view; a
// selector hands it on to the list it shows.
#pragma once

class QMenu;

class CommandTarget {
 public:
  enum Command : int { kAdd = 1582, kDelete = 1594, kProperties = 1524, kRefresh = 1609 };

  virtual ~CommandTarget() = default;
  // True when the command was handled.
  virtual bool HandleCommand(int command) = 0;
  virtual bool IsCommandEnabled(int command) const = 0;
  // Appends the window's commands to a menu, each entry carrying its command id as its data and
  // enabled as IsCommandEnabled says; the context menu and the Actions menu both come from here.
  virtual void AddCommands(QMenu& menu) { (void)menu; }
};
