// CMainFrame: the console's main window: the Host, Actions (the active view's commands), Options, View
// and Help menus, the toolbar, the status bar and the view pane with its navigation panel. It owns the
// connection record and runs the connection dialog loop; everything that would block on a modal loop
// goes through its ConsoleUi.
#pragma once
#include <QMainWindow>
#include <QMap>
#include <QSize>
#include <memory>

#include "Brondel/app/ServerWaitPrompt.h"
#include "Brondel/app/StartupArgs.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/controls/SetupFontClass.h"

class ConsoleUi;
class CMainView;
class FuncPanel;
class KToolBarCtrl;
class KeyLockIndicators;
class QAction;
class QLabel;
class QMenu;

class CMainFrame : public QMainWindow {
  Q_OBJECT
 public:
  // Menu and command ids.
  enum Command : int {
    kConnect = 1417,
    kDisconnect = 1418,
    kConnectionSettings = 1424,
    kGeneralSettings = 1419,
    kDomainAliases = 1420,
    kSecuritySettings = 1423,
    kPostmaster = 1421,
    kHeaderFilters = 1422,
    kAdminPassword = 1416,
    kDisplayFonts = 1608,
    kAbout = 57664,
    kHelp = 57670,
    kOnline = 40059,
    kExit = 57665,
    kAddItem = 1582,
    kDeleteItems = 1594,
    kProperties = 1524,
    kRefresh = 1609,
    kStartupConnect = 1532,
  };

  CMainFrame(ConsoleUi& ui, const StartupOptions& options, QWidget* parent = nullptr);
  ~CMainFrame() override;

  // The window's start size for a desktop width: 600 below 800, 680 below 1024, else 720; the height
  // is width x 1000 / 1618.
  static QSize StartSize(int desktopWidth);
  // The window's start place on a desktop area: the start size, centred.
  static QRect StartGeometry(const QRect& desktop);
  // What the connection dialog answers to an empty password.
  static QString EmptyPasswordText();
  // What the connection dialog answers when the site already has its one administration session,
  // held from holder (dotted address).
  static QString SessionOpenText(const QString& holder);

  // Runs a menu or toolbar command as the user would.
  void RunCommand(int command);
  // The connection dialog loop; true once connected, false when the administrator cancelled.
  bool ConnectToServer(uint16_t port, const QString& host);
  // Command 1532: connects with the command line's host and port.
  void OnStartupConnect();
  void OnNavigate(int command);

  ControlRecord& Record() { return m_record; }
  FuncPanel& Panel() { return *m_panel; }
  CMainView* Pane() const { return m_pane; }
  QAction* Action(int command) const { return m_actions.value(command); }
  const QString& ServerAddress() const { return m_serverAddress; }
  const QString& ServerName() const { return m_serverName; }
  // What the status bar's message pane says about the connection.
  QString LinkState() const;
  KeyLockIndicators* KeyLocks() const { return m_keyLocks; }

  // Enables and checks the actions for the connection and the view shown, and rebuilds the Actions menu.
  void UpdateActions();
  // Empties the Actions menu and fills it with the active view's commands.
  void RebuildActionsMenu();
  QMenu* ActionsMenu() const { return m_actionsMenu; }

 signals:
  // The display font changed (the views re-apply their fonts).
  void displayFontChanged();

 private:
  QAction* AddAction(QMenu* menu, int command, const QString& text, const QKeySequence& key = {});
  void BuildMenus();
  void BuildToolbar();
  QString LastServerForStartup() const;
  void Disconnect();
  // Ends the session there is; the views then show no rows.
  void EndSession();
  void ChangeAdminPassword();
  void ChooseDisplayFont();
  // The settings commands: the caches they need, then their sheet.
  void SettingsCommand(int command);

  ConsoleUi& m_ui;
  StartupOptions m_options;
  // Before the record: the record's client calls it while it waits.
  ServerWaitPrompt m_waitPrompt{this};
  ControlRecord m_record;
  CMainView* m_pane = nullptr;
  std::unique_ptr<FuncPanel> m_panel;
  KToolBarCtrl* m_toolbar = nullptr;
  QLabel* m_linkState = nullptr;
  KeyLockIndicators* m_keyLocks = nullptr;
  QMenu* m_actionsMenu = nullptr;
  QMap<int, QAction*> m_actions;
  SetupFontClass m_fonts;
  QString m_serverAddress;
  QString m_serverName;
};
