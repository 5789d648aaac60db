// CMainFrame: the console's main window (see the header).
#include "Brondel/app/CMainFrame.h"

#include <arpa/inet.h>

#include <QAction>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QVBoxLayout>

#include "Brondel/app/CAboutDlg.h"
#include "Brondel/app/ConsoleBitmaps.h"
#include "Brondel/app/ConsoleUi.h"
#include "Brondel/app/KeyLockIndicators.h"
#include "Brondel/app/ServerHistory.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/controls/KToolBarCtrl.h"
#include "Brondel/controls/OwnerDrawListCtrl.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DialogPostmaster.h"
#include "Brondel/sheets/SettingsCommands.h"
#include "Brondel/views/CMainView.h"
#include "Brondel/views/FuncPanel.h"
#include "Brondel/views/TreeItemInfo.h"
#include "InstallationKeys.h"
#include "Ostrel/shared/AdminCommand.h"

namespace {

// A dotted IPv4 number ("10.0.0.1"), not a host name.
bool IsDottedAddress(const QString& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.toLatin1().constData(), &address) == 1;
}

}  // namespace

QString CMainFrame::EmptyPasswordText() {
  return tr("The server never accepts an empty password.\n"
            "A server without a password takes the one entered at the first login from its own machine.");
}

QString CMainFrame::SessionOpenText(const QString& holder) {
  return tr("Another administration session is open, from %1.\n"
            "The server keeps one at a time:\n"
            "connect again when it has ended.")
      .arg(holder);
}

// The order below matters. The menus must fill m_actions before anything calls UpdateActions, and
// the panel must exist before OnNavigate and UpdateActions read it.
CMainFrame::CMainFrame(ConsoleUi& ui, const StartupOptions& options, QWidget* parent)
    : QMainWindow(parent), m_ui(ui), m_options(options), m_record(&ui) {
  SetControlId(this, 1439);
  // Registers this window with the ConsoleUi so that its message helpers use it as parent and take
  // its title as caption. The destructor clears this again.
  m_ui.SetMainWindow(this);
  setWindowTitle(QStringLiteral("Brondel: Console of Quorvex"));
  QFont frameFont(QStringLiteral("Arial"), 8);
  frameFont.setStyleHint(QFont::SansSerif);
  setFont(frameFont);

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  m_toolbar = new KToolBarCtrl(central, 56, 56);
  m_pane = new CMainView(central);
  layout->addWidget(m_toolbar);
  layout->addWidget(m_pane, 1);
  setCentralWidget(central);
  // The status bar: the message pane (the connection's state, or the tip of the toolbar button under
  // the mouse) and the three lock-key indicators.
  m_linkState = new QLabel(this);
  statusBar()->addWidget(m_linkState, 1);
  m_keyLocks = new KeyLockIndicators(statusBar());

  // UpdateActions indexes m_actions by command id, so each id it touches needs an action made here
  // first. A missing id would be inserted as a null pointer.
  BuildMenus();
  BuildToolbar();
  // Any change in the view's command state refreshes the menus and the toolbar at once.
  connect(m_pane, &CMainView::commandStateChanged, this, &CMainFrame::UpdateActions);
  m_panel = std::make_unique<FuncPanel>(m_pane, &m_record);
  m_panel->Fill();
  m_fonts.Setup(this);
  // Starts on node 1500, the first entry of the View menu.
  OnNavigate(1500);
  UpdateActions();
}

CMainFrame::~CMainFrame() {
  // The nodes destroy their views while the pane still exists.
  m_panel.reset();
  // The record is disconnected after the panel is gone and before the ConsoleUi forgets this
  // window.
  m_record.Disconnect();
  m_ui.SetMainWindow(nullptr);
}

QSize CMainFrame::StartSize(int desktopWidth) {
  // Example: a desktop 1024 wide is not below 1024, so the width is 720 and the height is 720 x
  // 1000 / 1618 = 444 after integer division. A 900-wide desktop gives 680 by 420.
  const int width = desktopWidth < 800 ? 600 : desktopWidth < 1024 ? 680 : 720;
  return QSize(width, width * 1000 / 1618);
}

QRect CMainFrame::StartGeometry(const QRect& desktop) {
  const QSize size = StartSize(desktop.width());
  // Centres the window by halving the spare room with integer division. On a 1280 by 1024 desktop
  // at the origin, the 720 by 444 window lands at x 280, y 290.
  return QRect(desktop.x() + (desktop.width() - size.width()) / 2,
               desktop.y() + (desktop.height() - size.height()) / 2, size.width(), size.height());
}

QAction* CMainFrame::AddAction(QMenu* menu, int command, const QString& text, const QKeySequence& key) {
  auto* action = new QAction(text, this);
  // The object name is the command id as text, so the action can be found by its id.
  action->setObjectName(QString::number(command));
  if (!key.isEmpty()) action->setShortcut(key);
  // Every action runs through RunCommand, which refreshes all action states afterwards.
  connect(action, &QAction::triggered, this, [this, command] { RunCommand(command); });
  if (menu) {
    menu->addAction(action);
  } else {
    addAction(action);  // a command without a menu entry: its shortcut only
  }
  // The map holds one action per id, so a second action with the same id would replace the first.
  m_actions.insert(command, action);
  return action;
}

void CMainFrame::BuildMenus() {
  QMenu* host = menuBar()->addMenu(tr("&Host"));
  AddAction(host, kConnect, tr("&Connect to a Mail Server"));
  AddAction(host, kDisconnect, tr("&Disconnect"));
  host->addSeparator();
  AddAction(host, kAddItem, tr("&Add an Item"));
  AddAction(host, kDeleteItems, tr("&Delete Items..."));
  host->addSeparator();
  AddAction(host, kExit, tr("E&xit"));

  // The active view's commands, as its context menu holds them.
  m_actionsMenu = menuBar()->addMenu(tr("&Actions"));
  connect(m_actionsMenu, &QMenu::aboutToShow, this, &CMainFrame::RebuildActionsMenu);
  // Only entries carrying a command id in their data run anything. The handler goes straight to
  // the pane and then refreshes the actions, bypassing RunCommand.
  connect(m_actionsMenu, &QMenu::triggered, this, [this](QAction* action) {
    if (!action->data().isValid()) return;
    m_pane->HandleCommand(action->data().toInt());
    UpdateActions();
  });

  QMenu* options = menuBar()->addMenu(tr("&Options"));
  AddAction(options, kConnectionSettings, tr("&Connection Settings"));
  AddAction(options, kGeneralSettings, tr("&General Settings"));
  AddAction(options, kDomainAliases, tr("Domain &Aliases"));
  AddAction(options, kSecuritySettings, tr("&Security Settings"));
  AddAction(options, kPostmaster, tr("&Postmaster"));
  AddAction(options, kHeaderFilters, tr("&Mail Header Filters"));
  options->addSeparator();
  AddAction(options, kAdminPassword, tr("A&dminstration Password"));

  QMenu* view = menuBar()->addMenu(tr("&View"));
  // These ids must cover FuncPanel::kNodeIds, because UpdateActions ticks one action for each node
  // id. Each entry is checkable so the shown view carries the tick.
  for (int id : {1500, 1509, 1505, 1501, 1502, 1507, 1506, 1503}) {
    AddAction(view, id, LoadStringOrUnknownQ(id))->setCheckable(true);
  }
  view->addSeparator();
  AddAction(view, kDisplayFonts, tr("Display Fonts..."));

  QMenu* help = menuBar()->addMenu(tr("&Help"));
  AddAction(help, kHelp, tr("&Help"), QKeySequence(Qt::Key_F1));
  AddAction(help, kOnline, tr("Quorvex &Online"));
  help->addSeparator();
  AddAction(help, kAbout, tr("&About Brondel..."));

  // Refresh and Properties have no menu entries. Added to the window itself, their shortcuts still
  // work anywhere in it.
  AddAction(nullptr, kRefresh, tr("Refresh"), QKeySequence(Qt::Key_F5));
  AddAction(nullptr, kProperties, tr("Properties"), QKeySequence(Qt::SHIFT | Qt::Key_Return));
}

void CMainFrame::BuildToolbar() {
  // The toolbar shows each button's tip in the status bar's message pane.
  m_toolbar->SetStatusBar(statusBar());
  const struct {
    int command, normal, pressed;
    const char* tip;
  } buttons[] = {
      {kConnect, 1612, 1613, "Connect to a mail server"},
      {kDisconnect, 1616, 1617, "Disconnect"},
      {kAddItem, 1610, 1611, "Add an new item"},
      {kDeleteItems, 1614, 1615, "Delete selected item(s)"},
      {kProperties, 1618, 1619, "Modify properties of item(s)"},
  };
  for (const auto& b : buttons) {
    // Each button pairs an even normal picture id with the odd pressed id right after it.
    // ConsoleBitmap relies on this pairing to draw the pressed face.
    m_toolbar->AddButton(b.command, ConsoleBitmap(b.normal), ConsoleBitmap(b.pressed), tr(b.tip));
  }
  // A toolbar command runs like its menu entry, and only when that is enabled.
  connect(m_toolbar, &KToolBarCtrl::commandFired, this, [this](int command) {
    QAction* action = Action(command);
    if (action && action->isEnabled()) RunCommand(command);
  });
}

void CMainFrame::UpdateActions() {
  const bool connected = m_record.IsConnected();
  // Connect is offered only while disconnected, and the rest of the Host and Options commands only
  // while connected.
  for (int id : {kConnect}) m_actions[id]->setEnabled(!connected);
  for (int id : {kDisconnect, kConnectionSettings, kGeneralSettings, kDomainAliases, kSecuritySettings,
                 kPostmaster, kHeaderFilters, kAdminPassword}) {
    m_actions[id]->setEnabled(connected);
  }
  // Ticks exactly the View entry for the panel's current node. With no panel, no entry is ticked.
  for (int id : FuncPanel::kNodeIds) m_actions[id]->setChecked(m_panel && m_panel->Current() == id);
  // The item commands all need the server (a list's Add says so only once run).
  for (int id : {kAddItem, kDeleteItems, kProperties}) {
    m_actions[id]->setEnabled(connected && m_pane->IsCommandEnabled(id));
  }
  // Refresh depends only on the view, not on the connection.
  m_actions[kRefresh]->setEnabled(m_pane->IsCommandEnabled(kRefresh));
  // The toolbar's buttons look as their menu entries are.
  for (const KToolBarCtrl::Item& item : m_toolbar->Items()) {
    // Sets each toolbar button from its action's enabled state, so every toolbar command needs an
    // action.
    m_toolbar->SetCommandEnabled(item.command, m_actions[item.command]->isEnabled());
  }
  RebuildActionsMenu();
  // The status bar has three states. The record is not connected; or it is connected but its stub
  // is missing or no longer connected; or it is fully connected, and the address is shown.
  if (!connected) {
    m_linkState->setText(tr("Not connected"));
  } else if (!m_record.Stub() || !m_record.Stub()->IsConnected()) {
    m_linkState->setText(tr("Connection to the server lost: disconnect and connect again"));
  } else {
    m_linkState->setText(tr("Connected to %1").arg(m_serverAddress));
  }
}

void CMainFrame::RebuildActionsMenu() {
  // Entries go later: this may run while one of them is being triggered.
  for (QAction* action : m_actionsMenu->actions()) {
    m_actionsMenu->removeAction(action);
    action->deleteLater();
  }
  // This runs both when the menu is about to show and from UpdateActions, so the menu follows the
  // active view.
  m_pane->AddCommands(*m_actionsMenu);
}

QString CMainFrame::LinkState() const { return m_linkState->text(); }

void CMainFrame::RunCommand(int command) {
  // A command without its own case is treated as a navigation id when the panel has a node for it.
  // Any other id is ignored.
  switch (command) {
    case kConnect: ConnectToServer(0, QString()); break;
    case kDisconnect: Disconnect(); break;
    case kConnectionSettings:
    case kGeneralSettings:
    case kDomainAliases:
    case kSecuritySettings:
    case kPostmaster:
    case kHeaderFilters: SettingsCommand(command); break;
    case kAdminPassword: ChangeAdminPassword(); break;
    case kDisplayFonts: ChooseDisplayFont(); break;
    case kAbout: m_ui.ShowAbout(this); break;
    case kHelp: m_ui.OpenManual(); break;
    case kOnline: m_ui.OpenWebPage(); break;
    case kExit: close(); break;
    case kStartupConnect: OnStartupConnect(); break;
    case kAddItem:
    case kDeleteItems:
    case kProperties:
    case kRefresh: m_pane->HandleCommand(command); break;
    default:
      if (m_panel && m_panel->Node(command)) OnNavigate(command);
      break;
  }
  // Refreshes after every command, including ones that were ignored or cancelled.
  UpdateActions();
}

void CMainFrame::OnNavigate(int command) {
  // Selecting the node already shown does nothing, so the title and actions are not rebuilt.
  if (command == m_panel->Current()) return;
  m_panel->Select(command);
  // The title becomes the caption string, then ": ", then the node's name.
  setWindowTitle(LoadStringOrUnknownQ(kStrTitle) + QStringLiteral(": ") + LoadStringOrUnknownQ(command));
  UpdateActions();
}

void CMainFrame::OnStartupConnect() {
  // A port without a host: the server that would be preset, on that port.
  if (m_options.host.trimmed().isEmpty() && m_options.port != 0 && m_serverAddress.isEmpty()) {
    // This applies only while no address has been chosen in this window. Example: an empty host
    // with port 2000 presets the last server with port 2000, and ConnectToServer keeps it because
    // its host is empty.
    m_serverAddress = AddressWithPort(LastServerForStartup(), m_options.port);
  }
  ConnectToServer(m_options.port, m_options.host);
}

QString CMainFrame::LastServerForStartup() const {
  // One argument that gave no host piece: an IPv4 address in hexadecimal.
  if (m_options.host.trimmed().isEmpty() && m_options.arguments.size() == 1) {
    // HexAddress reads the single argument as a hexadecimal address, and the saved last server is
    // not consulted.
    return HexAddress(m_options.arguments[0]);
  }
  const QString remote = LoadLastServer();
  // With nothing saved, the dialog is preset to localhost.
  return remote.isEmpty() ? QStringLiteral("localhost") : remote;
}

bool CMainFrame::ConnectToServer(uint16_t port, const QString& host) {
  // A host from the caller replaces the preset only when ServerAddressFor turns it into a
  // non-empty address. Otherwise the earlier address stays.
  if (!host.trimmed().isEmpty()) {
    const QString address = ServerAddressFor(host, port);
    if (!address.isEmpty()) m_serverAddress = address;
  }
  if (m_serverAddress.isEmpty()) m_serverAddress = LastServerForStartup();
  AskHostRequest request;
  request.address = m_serverAddress;
  request.recent = LoadServerHistory();
  // Loops until a connection succeeds or the dialog is cancelled. Each failure shows its message
  // and reopens the dialog with the same request, so the typed address and history stay filled in.
  while (m_ui.AskHost(this, request)) {
    if (request.password.isEmpty()) {
      // The server refuses an empty password, even at the first login: say so before connecting.
      m_ui.Message(this, QMessageBox::Critical, LoadStringOrUnknownQ(kStrAppCaption), EmptyPasswordText());
      continue;
    }
    // The old session ends only after a new password has been entered, just before the new
    // connect.
    EndSession();
    uint8_t key[kInstallationKeySize] = {};
    std::string error;
    const std::string keyFile =
        m_options.keyFile.isEmpty() ? InstallationKeyFilePath() : m_options.keyFile.toStdString();
    // A nonzero return means the key was not read. The loop then ends with false instead of asking
    // again.
    if (ReadAdministrationLinkKey(keyFile, key, &error) != 0) {
      m_ui.Message(this, QMessageBox::Critical, LoadStringOrUnknownQ(kStrAppCaption),
                   tr("Cannot read the administration link key: %1").arg(QString::fromStdString(error)));
      UpdateActions();
      return false;
    }
    ServerStub* stub = m_record.AttachStub(std::make_unique<ServerStub>(key));
    // The local copy of the key is wiped as soon as the stub has been made from it.
    explicit_bzero(key, sizeof key);
    // While the stub waits on the server it calls this hook, which defers to the window's wait
    // prompt.
    stub->SetWaitHook([this] { return m_waitPrompt.Waiting(); });
    int rc;
    {
      // The wait covers only the connect. The password's UTF-8 bytes live in this scope, so they
      // outlast the call that reads them.
      ScopedWait wait(&m_ui);
      const QByteArray password = request.password.toUtf8();
      rc = stub->Connect(request.address.toUtf8().constData(), password.constData());
    }
    // The password is overwritten with spaces and then emptied whether or not the connect
    // succeeded, so the dialog reopens without one.
    request.password.fill(QLatin1Char(' '));
    request.password.clear();
    if (rc != 0) {
      // The stub's status, the open session's peer and the failure are copied out before the
      // record disconnects. Only these copies are used after that.
      const bool sessionOpen = stub->LastStatus() == AdminLink::kStatusSessionOpen;
      // Holds "?" unless the server reported an open session. In that case inet_ntop writes the
      // peer's dotted address.
      char holder[INET_ADDRSTRLEN] = "?";
      const uint32_t peer = stub->OpenSessionPeer();
      if (sessionOpen) inet_ntop(AF_INET, &peer, holder, sizeof holder);
      const ServerStub::Failure failure = stub->LastFailure();
      const QString why = QString::fromStdString(stub->FailureText());
      m_record.Disconnect();
      if (failure == ServerStub::Failure::Cancelled) continue;  // the user's own Cancel: nothing to say
      if (sessionOpen) {
        m_ui.Message(this, QMessageBox::Critical, LoadStringOrUnknownQ(kStrAppCaption),
                     SessionOpenText(QString::fromLatin1(holder)));
      } else if (ServerStub::NotReached(failure)) {
        // Why the server was not reached (its name, the connect, no answer in time), said as such.
        m_ui.Message(this, QMessageBox::Critical, LoadStringOrUnknownQ(kStrAppCaption),
                     LoadStringOrUnknownQ(kStrCannotConnect) + QLatin1Char('\n') + why);
      } else {
        // For any other failure, a version mismatch gets its own message and everything else gets
        // the generic cannot-connect one.
        MessageBoxById(m_ui, rc == ServerStub::kVersionMismatch ? kStrWrongServerVersion : kStrCannotConnect,
                       this, 0, QMessageBox::Critical);
      }
      continue;
    }
    // A nonzero return from either load is a failure. The session is dropped and the dialog asked
    // again, with no message from this code.
    if (m_record.LoadSettings() || m_record.LoadBlocklistServices()) {
      m_record.Disconnect();
      continue;
    }
    setWindowTitle(QStringLiteral("Quorvex Brondel: ") + request.address);
    m_serverAddress = request.address;
    // The address and history are saved only after the settings have loaded, so a failed attempt
    // is never remembered.
    SaveLastServer(m_serverAddress);
    SaveServerHistory(request.recent);
    const uint32_t version = stub->ServerVersion();
    // Bit 0x8000 of the server's flags picks the product name shown. Without it, the text names
    // the 95/98 server.
    const QString product =
        (stub->ServerFlags() & 0x8000) ? QStringLiteral("Quorvex") : QStringLiteral("Quorvex 95/98");
    // The printf-style placeholders in the loaded text are replaced literally. Version 0x0312
    // shows as 3.12 and 0x0105 as 1.05, with the minor part padded to two hex digits. A text
    // without these exact placeholders stays unchanged.
    const QString text =
        LoadStringOrUnknownQ(kStrConnected)
            .replace(QStringLiteral("%s"), product)
            .replace(QStringLiteral("%x.%02x"), QStringLiteral("%1.%2")
                                                    .arg((version >> 8) & 0xFF, 0, 16)
                                                    .arg(version & 0xFF, 2, 16, QLatin1Char('0')));
    m_ui.Message(this, QMessageBox::Information, QStringLiteral("Brondel"), text);
    // A host name serves as the server's name. For a dotted address, the name is the domain from
    // the loaded settings, or empty when there are no settings.
    if (!IsDottedAddress(m_serverAddress)) {
      m_serverName = m_serverAddress;
    } else {
      const char* domain = m_record.Settings() ? m_record.Settings()->DomainName : nullptr;
      m_serverName = domain ? QString::fromUtf8(domain) : QString();
    }
    // The mailboxes node is shown and its list loaded, once; the other views list this session's rows
    // when next shown.
    OnNavigate(1500);
    m_panel->SessionChanged();
    UpdateActions();
    return true;
  }
  UpdateActions();
  return false;
}

void CMainFrame::Disconnect() {
  if (!m_record.IsConnected()) return;
  // The question names the server by m_serverName, which may be empty for a dotted address without
  // a domain.
  const QString text =
      LoadStringOrUnknownQ(kStrDisconnectQuestion).replace(QStringLiteral("%s"), m_serverName);
  // Only Yes disconnects. No, or closing the box, keeps the session.
  if (m_ui.Message(this, QMessageBox::Question, windowTitle(), text, QMessageBox::Yes | QMessageBox::No) !=
      QMessageBox::Yes) {
    return;
  }
  EndSession();
}

void CMainFrame::EndSession() {
  // Does nothing without a session, so ConnectToServer can call it before every attempt.
  if (!m_record.IsConnected()) return;
  m_record.Disconnect();
  // The panel is told of the change so its views drop the old rows.
  m_panel->SessionChanged();
}

void CMainFrame::SettingsCommand(int command) {
  if (!m_record.IsConnected()) return;
  switch (command) {
    case kConnectionSettings:
      // Connection settings need only the general settings cache. A failed load stops without a
      // sheet.
      if (m_record.LoadSettings()) return;
      break;
    // The postmaster has its own editor and never reaches the sheet below.
    case kPostmaster: DialogPostmaster::EditSettings(m_record, &m_ui, this); return;
    case kGeneralSettings:
    case kSecuritySettings:
    case kDomainAliases:
      // Each load reports its own failure (string 1471).
      if (m_record.LoadSettings() || m_record.LoadFilters()) return;
      break;
    case kHeaderFilters:
      // Unlike the loads above, a failed header-rules load shows the download error here.
      if (m_record.LoadHeaderRules()) {
        MessageBoxById(m_ui, kStrCannotDownload, this, 0, QMessageBox::Critical);
        return;
      }
      break;
    // Other ids open no sheet.
    default: return;
  }
  RunSettingsSheet(command, m_record, m_ui, this, m_serverAddress);
}

void CMainFrame::ChangeAdminPassword() {
  if (!m_record.IsConnected()) return;
  AdminPasswordRequest request;
  if (!m_ui.AskAdminPassword(this, request)) return;
  // The confirmation is compared here, before anything goes to the server.
  if (request.newPassword != request.confirmation) {
    MessageBoxById(m_ui, kStrPasswordMismatch, this, kStrWarning, QMessageBox::Warning);
    return;
  }
  int rc;
  {
    ScopedWait wait(&m_ui);
    // The new password is passed first and the current one second.
    rc = m_record.Stub()->ChangeAdminPassword(request.newPassword.toUtf8().constData(),
                                              request.current.toUtf8().constData());
  }
  // A return of -1 gets the download error, and any other nonzero value gets the cannot-change
  // message. Zero is silent.
  if (rc == -1) {
    MessageBoxById(m_ui, kStrCannotDownload, this, 0, QMessageBox::Critical);
  } else if (rc != 0) {
    MessageBoxById(m_ui, kStrCannotChangePassword, this, 0, QMessageBox::Critical);
  }
}

void CMainFrame::ChooseDisplayFont() {
  // Starts from the font chosen earlier in this process, if any, else the first display font of
  // this window's setup. Cancelling leaves everything as it was.
  QFont font = SetupFontClass::ChosenDisplayFont().value_or(m_fonts.DisplayFont(0));
  if (!m_ui.ChooseFont(this, font)) return;
  // The choice is kept in the shared slot that ChosenDisplayFont returns and applied to every
  // owner-drawn list under the pane. Views that re-apply fonts learn of it through
  // displayFontChanged.
  SetupFontClass::ChosenDisplayFont() = font;
  for (OwnerDrawListCtrl* list : m_pane->findChildren<OwnerDrawListCtrl*>()) list->SetListFont(font);
  emit displayFontChanged();
}
