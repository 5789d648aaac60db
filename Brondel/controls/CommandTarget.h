// CommandTarget: a console window that handles the main window's item commands (add 1582, delete
// 1594, properties 1524, refresh 1609) for whatever it shows. The view pane hands each command to its
// active view; a selector hands it on to the list it shows.
#pragma once

class CommandTarget {
 public:
  enum Command : int { kAdd = 1582, kDelete = 1594, kProperties = 1524, kRefresh = 1609 };

  virtual ~CommandTarget() = default;
  // True when the command was handled.
  virtual bool HandleCommand(int command) = 0;
  virtual bool IsCommandEnabled(int command) const = 0;
};
