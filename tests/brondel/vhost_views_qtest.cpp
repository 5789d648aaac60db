// The virtual hosts and virtual mailboxes views against a fake site that keeps them: rows and the
// selector's choices as the server holds them, the host types, the two dialogs' validation, adds,
// updates and deletes with a refusal in the middle.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <memory>

#include "Brondel/client/ControlRecord.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/CVirtualDomainPropertiesDlg.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/VirtualMailboxPropertiesDlg.h"
#include "Brondel/views/CSelectorWnd.h"
#include "Brondel/views/VHostListView.h"
#include "brondel/FakeSiteServer.h"
#include "brondel/ScriptedConsoleUi.h"
#include "brondel/DialogFill.h"

namespace {

using fake_admin::FakeSiteServer;
using fake_admin::SiteState;

// Keeps the messages in the order they were shown, so a test can compare the whole sequence, for
// example the confirmation followed by the failure.
QStringList Texts(const std::vector<ShownMessage>& messages) {
  QStringList texts;
  for (const ShownMessage& m : messages) texts << m.text;
  return texts;
}

// The strings are copied with strdup. FWDUSER and FWDHOST are set only when given.
SmartRef<VirtualHostItem> Host(int32_t token, const char* name, int32_t flags, const char* user = nullptr,
                               const char* host = nullptr) {
  SmartRef<VirtualHostItem> h(new VirtualHostItem());
  h->HOSTTOKEN = token;
  h->HOSTNAME = strdup(name);
  h->FLAGS = flags;
  if (user) h->FWDUSER = strdup(user);
  if (host) h->FWDHOST = strdup(host);
  return h;
}

SmartRef<VirtualMailboxItem> VBox(int32_t token, const char* name, const char* user, const char* host) {
  SmartRef<VirtualMailboxItem> m(new VirtualMailboxItem());
  m->HOSTTOKEN = token;
  m->USERNAME = strdup(name);
  m->FWDUSER = strdup(user);
  m->FWDHOST = strdup(host);
  return m;
}

// The host flags 0, 1, 2, 3 and 5 show as regular, forward, route, etrn and "type 5". Three
// virtual mailboxes belong to token 1 and one to token 2, so choosing plain.example.test (token 1)
// shows three rows.
SiteState Sites() {
  SiteState s;
  s.hosts[1] = Host(1, "plain.example.test", 0);
  s.hosts[2] = Host(2, "fwd.example.test", 1, "all", "central.example.test");
  s.hosts[3] = Host(3, "route.example.test", 2, nullptr, "mx.example.test");
  s.hosts[4] = Host(4, "etrn.example.test", 3, "x", "y");
  s.hosts[5] = Host(5, "odd.example.test", 5);
  s.vmailboxes = {VBox(1, "info", "ann", "example.test"), VBox(1, "sales", "bob", "example.test"),
                  VBox(1, "team", "cat", "example.test"), VBox(2, "other", "dan", "example.test")};
  return s;
}

struct Console {
  explicit Console(SiteState state) : server(std::move(state)), record(&ui) {
    // The stub is attached to the record and connected before the views get the record. The
    // refresh at the end then fills both the host rows and the selector's choices from the server.
    ServerStub* stub = record.AttachStub(std::make_unique<ServerStub>(fake_admin::kLinkKey));
    connected = stub->Connect(server.address().c_str(), "secret") == 0;
    hosts = new VHostListView;
    mailboxes = new VMailboxView;
    hosts->SetRecord(&record);
    mailboxes->SetRecord(&record);
    selector = std::make_unique<CVHostSelectorWnd>(hosts, mailboxes);
    hosts->SetSelector(selector.get());
    // Choosing a host in the selector emits hostChosen, which makes the mailbox view show that
    // host's mailboxes.
    QObject::connect(selector.get(), &CVHostSelectorWnd::hostChosen, mailboxes, &VMailboxView::ShowHost);
    hosts->HandleCommand(CommandTarget::kRefresh);
  }
  ~Console() {
    // The selector goes first, then the record disconnects, and the server is joined last, once
    // the client has closed its side.
    selector.reset();
    record.Disconnect();
    server.Join();
  }
  static QStringList Rows(const RecordListView& view, int columns) {
    QStringList rows;
    for (int r = 0; r < view.RowCount(); ++r) {
      QStringList cells;
      for (int c = 0; c < columns; ++c) cells << view.Cell(r, c);
      rows << cells.join('|');
    }
    return rows;
  }
  QStringList Choices() const {
    QStringList texts;
    for (int i = 0; i < selector->ChoiceBox()->count(); ++i) texts << selector->ChoiceBox()->itemText(i);
    return texts;
  }
  // The host must match a choice exactly. Go applies the choice, which refreshes the mailbox view
  // through hostChosen.
  void Choose(const QString& host) {
    selector->ChoiceBox()->setCurrentIndex(selector->ChoiceBox()->findText(host));
    selector->Go();
  }
  // The current selection is cleared first. A row is then selected when its first cell is among
  // the names, whatever order the names are in.
  static void Select(RecordListView& view, const QStringList& names) {
    view.clearSelection();
    for (int r = 0; r < view.RowCount(); ++r)
      if (names.contains(view.Cell(r, 0))) view.SelectRow(r, true);
  }

  // The members are built in this order, so `ui` exists before `record` receives its address.
  ScriptedConsoleUi ui;
  FakeSiteServer server;
  ControlRecord record;
  bool connected = false;
  VHostListView* hosts;
  VMailboxView* mailboxes;
  std::unique_ptr<CVHostSelectorWnd> selector;
};


// Fills a host dialog: name (when editable), type, destination; then OK. The result of that press.
DialogRunner::ExecHook HostScript(const char* name, int typeId, const char* destination) {
  // A null name leaves the name field untouched, as in an update where it is disabled. The result
  // is forced to Rejected before OK, so it reads Accepted only if the dialog's accept lets the
  // press through.
  return [=](QDialog& d) {
    if (name) Find<QLineEdit>(&d, CVirtualDomainPropertiesDlg::kName)->setText(name);
    Find<QRadioButton>(&d, typeId)->click();
    Find<QLineEdit>(&d, CVirtualDomainPropertiesDlg::kDestination)->setText(destination);
    d.setResult(QDialog::Rejected);
    d.accept();
    return d.result();
  };
}

TEST(VirtualHostsView, RowsTypesAndSelectorChoices) {
  Console c(Sites());
  ASSERT_TRUE(c.connected);
  // The rows come sorted by name, not by token. Only forward and route hosts show a destination.
  EXPECT_EQ(Console::Rows(*c.hosts, 3), (QStringList{"etrn.example.test|etrn|",
                                                     "fwd.example.test|forward|all@central.example.test",
                                                     "odd.example.test|type 5|",
                                                     "plain.example.test|regular|",
                                                     "route.example.test|route|mx.example.test"}));
  EXPECT_EQ(c.Choices(), (QStringList{"etrn.example.test", "fwd.example.test", "odd.example.test",
                                      "plain.example.test", "route.example.test"}));
  EXPECT_TRUE(c.ui.messages.empty());
  c.Choose("plain.example.test");
  EXPECT_EQ(c.mailboxes->HostToken(), 1);
  EXPECT_EQ(Console::Rows(*c.mailboxes, 2),
            (QStringList{"info|ann@example.test", "sales|bob@example.test", "team|cat@example.test"}));
}

TEST(VirtualHostsView, HostDialogValidationAndAdds) {
  using D = CVirtualDomainPropertiesDlg;
  struct Case {
    const char* name;
    int type;
    const char* destination;
    const char* message;  // null: added
    const char* row;
  };
  // Cases: an empty name is incomplete, and "nobody" is not an address. A reroute destination must
  // be a host, not user@host. A forward with no destination is stored as regular, and mixed case
  // is stored lowercased.
  const Case cases[] = {
      {"", D::kRegular, "", "You didn't input complete information in some fields.", nullptr},
      {"new1.example.test", D::kForward, "nobody", "The email address is invalid or syntax error.", nullptr},
      {"new2.example.test", D::kReroute, "a@b.example.test", "You didn't input complete information in some fields.",
       nullptr},
      {"new3.example.test", D::kForward, "", nullptr, "new3.example.test|regular|"},
      {"new4.example.test", D::kReroute, "relay.example.test", nullptr, "new4.example.test|route|relay.example.test"},
      {"New5.Example.Test", D::kForward, "Boss@Central.Example.Test", nullptr,
       "new5.example.test|forward|boss@central.example.test"},
      {"refused.example.test", D::kRegular, "", "Cannot add the new item(s) into database.", nullptr},
  };
  // The site starts empty, so only the three accepted adds (new3, new4 and new5) remain at the
  // end.
  SiteState s;
  s.refuse = {"refused.example.test"};
  Console c(std::move(s));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.ui.messages.clear();
    DialogRunner::ScopedHooks hooks(HostScript(k.name, k.type, k.destination), nullptr);
    c.hosts->HandleCommand(CommandTarget::kAdd);
    EXPECT_EQ(Texts(c.ui.messages), k.message ? QStringList{k.message} : QStringList{});
    if (k.row) {
      EXPECT_TRUE(Console::Rows(*c.hosts, 3).contains(k.row)) << Console::Rows(*c.hosts, 3).join(' ').toStdString();
    }
  }
  EXPECT_EQ(c.hosts->RowCount(), 3);
  EXPECT_EQ(c.Choices().size(), 3);
  // The reroute host went without a forward user, the forward host with both parts.
  c.server.With([](SiteState& st) {
    for (auto& [token, h] : st.hosts) {
      // The low three bits of FLAGS hold the type, and 2 is route. new4 is the only such host
      // here.
      if ((h->FLAGS & 7) == 2) {
        EXPECT_EQ(h->FWDUSER, nullptr);
        EXPECT_STREQ(h->FWDHOST, "relay.example.test");
      }
    }
    return 0;
  });
}

TEST(VirtualHostsView, UpdateAndARefusedDeleteInTheMiddle) {
  SiteState s = Sites();
  s.refuse = {"route.example.test"};
  Console c(std::move(s));
  Console::Select(*c.hosts, {"fwd.example.test"});
  // An update keeps the name fixed, shows a forward destination as user@host, and here turns the
  // host into a route to gw.example.test.
  DialogRunner::ScopedHooks hooks(
      [](QDialog& d) {
        EXPECT_FALSE(Find<QLineEdit>(&d, CVirtualDomainPropertiesDlg::kName)->isEnabled());
        EXPECT_EQ(Find<QLineEdit>(&d, CVirtualDomainPropertiesDlg::kDestination)->text(), "all@central.example.test");
        return HostScript(nullptr, CVirtualDomainPropertiesDlg::kReroute, "gw.example.test")(d);
      },
      nullptr);
  c.hosts->HandleCommand(CommandTarget::kProperties);
  EXPECT_TRUE(Console::Rows(*c.hosts, 3).contains("fwd.example.test|route|gw.example.test"));
  // After the change to route, the server holds no forward user for token 2.
  EXPECT_EQ(c.server.With([](SiteState& st) { return st.hosts[2]->FWDUSER; }), nullptr);

  c.ui.messages.clear();
  Console::Select(*c.hosts, {"plain.example.test", "route.example.test", "odd.example.test"});
  c.hosts->HandleCommand(CommandTarget::kDelete);
  // The refused delete of route.example.test is reported once after the confirmation. The other
  // two selected hosts are still removed.
  EXPECT_EQ(Texts(c.ui.messages),
            (QStringList{"Are you sure to delete selected item(s)?", "Cannot delete selected user(s)."}));
  const QStringList left{"etrn.example.test", "fwd.example.test", "route.example.test"};
  EXPECT_EQ(c.Choices(), left);
  QStringList rows;
  for (int r = 0; r < c.hosts->RowCount(); ++r) rows << c.hosts->Cell(r, 0);
  EXPECT_EQ(rows, left);
  // The server's count of three matches the rows and the choices.
  EXPECT_EQ(c.server.With([](SiteState& st) { return st.hosts.size(); }), 3u);
}

TEST(VirtualMailboxesView, DialogAddUpdateAndDelete) {
  SiteState s = Sites();
  s.refuse = {"sales"};
  Console c(std::move(s));
  c.Choose("plain.example.test");
  using D = VirtualMailboxProperiesDlg;
  const struct {
    const char *name, *forward, *message;
    bool accepted;
  } cases[] = {{"", "x@example.test", nullptr, false},
               {"new", "no address", "The email address is invalid or syntax error.", false},
               {"New", "Zed@Example.Test", nullptr, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.ui.messages.clear();
    // The value starts at -1, so a hook that never ran matches neither expected result.
    int result = -1;
    DialogRunner::ScopedHooks hooks(
        [&](QDialog& d) {
          Find<QLineEdit>(&d, D::kName)->setText(k.name);
          Find<QLineEdit>(&d, D::kForward)->setText(k.forward);
          d.setResult(QDialog::Rejected);
          d.accept();
          return result = d.result();
        },
        nullptr);
    c.mailboxes->HandleCommand(CommandTarget::kAdd);
    EXPECT_EQ(result, k.accepted ? QDialog::Accepted : QDialog::Rejected);
    EXPECT_EQ(Texts(c.ui.messages), k.message ? QStringList{k.message} : QStringList{});
  }
  EXPECT_TRUE(Console::Rows(*c.mailboxes, 2).contains("new|zed@example.test"));

  Console::Select(*c.mailboxes, {"info"});
  // This hook stays in scope for the refused update of "sales" further down as well.
  DialogRunner::ScopedHooks hooks(
      [](QDialog& d) {
        EXPECT_FALSE(Find<QLineEdit>(&d, D::kName)->isEnabled());
        Find<QLineEdit>(&d, D::kForward)->setText("moved@example.test");
        d.accept();
        return d.result();
      },
      nullptr);
  c.mailboxes->HandleCommand(CommandTarget::kProperties);
  EXPECT_TRUE(Console::Rows(*c.mailboxes, 2).contains("info|moved@example.test"));
  // A refused update leaves the row as the server holds it.
  c.ui.messages.clear();
  Console::Select(*c.mailboxes, {"sales"});
  c.mailboxes->HandleCommand(CommandTarget::kProperties);
  EXPECT_EQ(Texts(c.ui.messages), QStringList{"Failed to modify the settings of selected item(s)."});
  EXPECT_TRUE(Console::Rows(*c.mailboxes, 2).contains("sales|bob@example.test"));

  c.ui.messages.clear();
  Console::Select(*c.mailboxes, {"info", "sales", "team"});
  c.mailboxes->HandleCommand(CommandTarget::kDelete);
  EXPECT_EQ(Texts(c.ui.messages),
            (QStringList{"Are you sure to delete selected item(s)?", "Cannot delete selected user(s)."}));
  // Only the refused "sales" remains of the three selected rows, next to the new mailbox.
  EXPECT_EQ(Console::Rows(*c.mailboxes, 2), (QStringList{"new|zed@example.test", "sales|bob@example.test"}));
  // Choosing the host again re-reads the rows from the server. The unchanged result shows that the
  // view already matched what the site holds.
  c.Choose("plain.example.test");
  EXPECT_EQ(Console::Rows(*c.mailboxes, 2), (QStringList{"new|zed@example.test", "sales|bob@example.test"}));
}

}  // namespace
