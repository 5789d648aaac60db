// The mailbox aliases, auto-responders, document library and external modules views against a fake server
// that keeps them: rows as the server holds them, the dialogs' validation, adds (lower-cased names,
// refusals), multiple edits and deletes with a refusal or a dropped link in the middle, and the document
// update's mail address.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <functional>
#include <memory>

#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DialogAddExtModule.h"
#include "Brondel/dialogs/DialogAddMailBoxAlias.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/DlgAddPOP3Robot.h"
#include "Brondel/dialogs/DlgAutoMailBack.h"
#include "Brondel/dialogs/DlgDocumentInfo.h"
#include "Brondel/views/DocumentsView.h"
#include "Brondel/views/ExternalModuleView.h"
#include "Brondel/views/MBAliasView.h"
#include "Brondel/views/MailBackView.h"
#include "brondel/FakeMailServicesServer.h"
#include "brondel/ScriptedConsoleUi.h"
#include "brondel/DialogFill.h"
#include "brondel/LayoutChecks.h"

namespace {

using fake_admin::FakeMailServicesServer;
using fake_admin::MailServicesState;
using Fake = FakeMailServicesServer;

// The text of each shown message, in the order shown, so a test can compare the whole sequence at
// once.
QStringList Texts(const std::vector<ShownMessage>& messages) {
  QStringList texts;
  for (const ShownMessage& m : messages) texts << m.text;
  return texts;
}

// Four aliases covering a destination with user and host, a user only, neither (just a comment)
// and no comment; three responders, three documents with and without content, and three modules,
// one without parameters.
MailServicesState Services() {
  MailServicesState s;
  s.aliases["info"] = Fake::Alias("info", "ann", "example.test", "front desk");
  s.aliases["local"] = Fake::Alias("local", "bob", nullptr);
  s.aliases["nowhere"] = Fake::Alias("nowhere", nullptr, nullptr, "parked");
  s.aliases["sales"] = Fake::Alias("sales", "cat", "example.test");
  s.responders["away"] = Fake::Responder("away", "holiday");
  s.responders["help"] = Fake::Responder("help", "faq");
  s.responders["price"] = Fake::Responder("price", "prices");
  s.documents["faq"] = Fake::Document("faq", "common questions", true);
  s.documents["holiday"] = Fake::Document("holiday", "out of office", false);
  s.documents["prices"] = Fake::Document("prices", "price list", true);
  s.modules["fax"] = Fake::Module("fax", "/opt/fax/send", "-q");
  s.modules["print"] = Fake::Module("print", "/usr/bin/lp", nullptr);
  s.modules["sms"] = Fake::Module("sms", "/opt/sms/send", "--to %u");
  return s;
}

// One view connected to the fake server and loaded.
template <class View>
struct Console {
  // Members are built in declaration order, so ui exists before record takes its address and the
  // server before Connect; connected is true only when Connect returns 0, and the view gets the
  // record afterwards and is loaded by one refresh.
  explicit Console(MailServicesState state) : server(std::move(state)), record(&ui) {
    ServerStub* stub = record.AttachStub(std::make_unique<ServerStub>(fake_admin::kLinkKey));
    connected = stub->Connect(server.address().c_str(), "secret") == 0;
    view = std::make_unique<View>();
    view->SetRecord(&record);
    view->HandleCommand(CommandTarget::kRefresh);
  }
  // The view was given &record, so it is destroyed first; then the record disconnects and the fake
  // is joined.
  ~Console() {
    view.reset();
    record.Disconnect();
    server.Join();
  }
  // One string per row with the first columns cells joined by '|', so an empty cell shows as two
  // adjacent bars, as in "nowhere||parked".
  QStringList Rows(int columns) const {
    QStringList rows;
    for (int r = 0; r < view->RowCount(); ++r) {
      QStringList cells;
      for (int c = 0; c < columns; ++c) cells << view->Cell(r, c);
      rows << cells.join('|');
    }
    return rows;
  }
  // Clears any selection, then adds each row whose first cell is in names; a name with no row is
  // ignored, and an empty list leaves nothing selected.
  void Select(const QStringList& names) {
    view->clearSelection();
    for (int r = 0; r < view->RowCount(); ++r)
      if (names.contains(view->Cell(r, 0))) view->SelectRow(r, true);
  }
  // Lists the keys of one of the fake's maps inside With, so the result is what the server holds,
  // not what the view shows.
  template <class Map>
  QStringList Held(Map MailServicesState::*map) {
    return server.With([&](MailServicesState& s) {
      QStringList names;
      for (const auto& [name, item] : s.*map) names << QString::fromStdString(name);
      return names;
    });
  }

  // Declaration order matters: record's constructor takes &ui, and view, declared last, would be
  // destroyed first even without the explicit reset.
  ScriptedConsoleUi ui;
  FakeMailServicesServer server;
  ControlRecord record;
  bool connected = false;
  std::unique_ptr<View> view;
};


// Fills the named edits of a dialog and presses OK; the dialog's result.

// ---- aliases ------------------------------------------------------------------------------------

// The alias, robot and module dialogs as they open: an address or path of an ordinary length shows
// whole in its field, nothing scrolled off.
TEST(MailServiceDialogs, AddressesAndPathsShowWhole) {
  // Each dialog opens empty, a text of ordinary length goes into one field, and the dialog is
  // shown on screen before the width check.
  const struct {
    std::function<QDialog*()> make;
    int field;
    const char* text;
  } cases[] = {
      {[] { return new DialogAddMailBoxAlias(false, nullptr); }, DialogAddMailBoxAlias::kForward,
       "catherine.jones@sales.example.test"},
      {[] { return new DlgAddPOP3Robot(nullptr); }, DlgAddPOP3Robot::kTransferTo,
       "catherine.jones@sales.example.test"},
      {[] { return new DialogAddExtModule(false, true, nullptr); }, DialogAddExtModule::kPath,
       "/opt/quorvex/modules/fax-send"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<QDialog> dialog(c.make());
    auto* edit = qobject_cast<QLineEdit*>(FindControl(dialog.get(), c.field));
    ASSERT_NE(edit, nullptr) << c.text;
    edit->setText(QString::fromLatin1(c.text));
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    // The frame and the edit's own margins take a few pixels at each side.
    EXPECT_LE(edit->fontMetrics().horizontalAdvance(edit->text()) + 12, edit->width()) << c.text;
    layout_check::ExpectLaidOutWhole(dialog.get());
  }
}

// The destination column shows user@host, the user alone when there is no host, and nothing when
// there is neither; the comment fills the third column.
TEST(MailboxAliasesView, RowsShowTheDestinationAsTheServerHoldsIt) {
  Console<MBAliasView> c(Services());
  ASSERT_TRUE(c.connected);
  EXPECT_EQ(c.Rows(3), (QStringList{"info|ann@example.test|front desk", "local|bob|", "nowhere||parked",
                                    "sales|cat@example.test|"}));
  EXPECT_TRUE(c.ui.messages.empty());
}

TEST(MailboxAliasesView, DialogRefusesAMissingNameOrAnAddressThatDoesNotParse) {
  struct Case {
    bool locked;
    const char* alias;
    const char* forward;
    bool accepted;
  };
  // Unlocked, the name must be non-blank and the forward address needs a user, a single '@' and a
  // host; locked, the name may be empty but the address is still required.
  const Case cases[] = {
      {false, "team", "ann@example.test", true},
      {false, "team", "ann", false},
      {false, "", "ann@example.test", false},
      {false, "  ", "ann@example.test", false},
      {false, "team", "", false},
      {false, "team", "@example.test", false},
      {false, "team", "ann@@example.test", false},
      {true, "", "ann@example.test", true},
      {true, "", "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.alias) + " -> " + k.forward);
    ScriptedConsoleUi ui;
    DialogAddMailBoxAlias dialog(k.locked, &ui);
    dialog.SetValues(k.alias, k.forward, "note");
    // A refused accept leaves the result at Rejected, set here first, so the result tells whether
    // validation let accept go through.
    dialog.setResult(QDialog::Rejected);
    dialog.accept();
    EXPECT_EQ(dialog.result() == QDialog::Accepted, k.accepted);
    // A refusal shows exactly one message, the same text for every failing case.
    EXPECT_EQ(Texts(ui.messages), k.accepted ? QStringList{} : QStringList{LoadStringOrUnknownQ(1481)});
    EXPECT_EQ(Find<QLineEdit>(&dialog, DialogAddMailBoxAlias::kAlias)->isEnabled(), !k.locked);
  }
}

TEST(MailboxAliasesView, AddSendsLowerCaseNamesAndHonoursARefusal) {
  Console<MBAliasView> c(Services());
  c.server.With([](MailServicesState& s) { return s.refuse.insert("blocked"); });
  {
    DialogRunner::ScopedHooks hooks(Fill({{DialogAddMailBoxAlias::kAlias, "Team"},
                                          {DialogAddMailBoxAlias::kForward, "Dan@Example.TEST"},
                                          {DialogAddMailBoxAlias::kComment, "The Team"}}),
                                    nullptr);
    c.view->HandleCommand(CommandTarget::kAdd);
  }
  // Name and address are lower-cased before they are sent; the comment keeps its case.
  EXPECT_TRUE(c.Rows(3).contains("team|dan@example.test|The Team"));
  {
    DialogRunner::ScopedHooks hooks(Fill({{DialogAddMailBoxAlias::kAlias, "blocked"},
                                          {DialogAddMailBoxAlias::kForward, "x@example.test"}}),
                                    nullptr);
    c.view->HandleCommand(CommandTarget::kAdd);
  }
  // The refused add shows one message and adds no row: four rows plus "team" make 5, and the
  // server holds no "blocked".
  EXPECT_EQ(Texts(c.ui.messages), QStringList{LoadStringOrUnknownQ(1447)});
  EXPECT_EQ(c.view->RowCount(), 5);
  EXPECT_EQ(c.Held(&MailServicesState::aliases), (QStringList{"info", "local", "nowhere", "sales", "team"}));
}

TEST(MailboxAliasesView, AMultipleEditSendsOneUpdatePerAliasAndKeepsRefusedRows) {
  Console<MBAliasView> c(Services());
  c.server.With([](MailServicesState& s) { return s.refuse.insert("local"); });
  c.Select({"info", "local", "sales"});
  QString shownName;
  {
    DialogRunner::ScopedHooks hooks(
        [&](QDialog& d) {
          // With several rows selected, the alias field shows "selected items" instead of a name.
          shownName = Find<QLineEdit>(&d, DialogAddMailBoxAlias::kAlias)->text();
          return Fill({{DialogAddMailBoxAlias::kForward, "desk@central.test"},
                       {DialogAddMailBoxAlias::kComment, "moved"}})(d);
        },
        nullptr);
    c.view->HandleCommand(MBAliasView::kAliasProperties);
  }
  EXPECT_EQ(shownName, "selected items");
  const auto sent = c.server.With([](MailServicesState& s) {
    QStringList out;
    for (const auto& u : s.aliasUpdates)
      out << QStringLiteral("%1>%2@%3 %4").arg(u->USER, u->FWDUSER, u->FWDHOST, u->FULLNAME);
    return out;
  });
  // One update per selected alias in row order, each with the common destination and comment, the
  // refused "local" included.
  EXPECT_EQ(sent, (QStringList{"info>desk@central.test moved", "local>desk@central.test moved",
                               "sales>desk@central.test moved"}));
  // The refused row keeps the destination and comment it had while the others show the new values,
  // and the refusal shows one message.
  EXPECT_EQ(c.Rows(3), (QStringList{"info|desk@central.test|moved", "local|bob|", "nowhere||parked",
                                    "sales|desk@central.test|moved"}));
  EXPECT_EQ(Texts(c.ui.messages), QStringList{LoadStringOrUnknownQ(1492)});
}

TEST(MailboxAliasesView, ADroppedLinkEndsAMultipleEditAndKeepsTheRestAsTheServerHasThem) {
  Console<MBAliasView> c(Services());
  c.server.With([](MailServicesState& s) { return s.drop.insert("local"); });
  c.Select({"info", "local", "sales"});
  {
    DialogRunner::ScopedHooks hooks(Fill({{DialogAddMailBoxAlias::kForward, "desk@central.test"}}), nullptr);
    c.view->HandleCommand(MBAliasView::kAliasProperties);
  }
  const auto sent = c.server.With([](MailServicesState& s) {
    QStringList out;
    for (const auto& u : s.aliasUpdates) out << QString::fromLocal8Bit(u->USER);
    return out;
  });
  // The fake records the update of "local" before it drops the link; "sales" is never sent.
  EXPECT_EQ(sent, (QStringList{"info", "local"}));
  // "info" shows its new destination; "local", whose update dropped the link, and "sales", never
  // sent, keep their old ones; Rows(2) leaves the comment out.
  EXPECT_EQ(c.Rows(2), (QStringList{"info|desk@central.test", "local|bob", "nowhere|", "sales|cat@example.test"}));
  // The drop shows the same message as the refusal in the test above and leaves the stub
  // disconnected.
  EXPECT_EQ(Texts(c.ui.messages), QStringList{LoadStringOrUnknownQ(1492)});
  EXPECT_FALSE(c.record.Stub()->IsConnected());
}

TEST(MailboxAliasesView, ARefusedDeleteKeepsItsRowAndTheOthersGo) {
  Console<MBAliasView> c(Services());
  c.server.With([](MailServicesState& s) { return s.refuse.insert("local"); });
  c.Select({"info", "local", "sales"});
  c.view->HandleCommand(CommandTarget::kDelete);
  // "info" and "sales" are gone from the view and the server, and the unselected "nowhere" stays;
  // the delete question comes first, then one message for the refusal.
  EXPECT_EQ(c.Rows(1), (QStringList{"local", "nowhere"}));
  EXPECT_EQ(c.Held(&MailServicesState::aliases), (QStringList{"local", "nowhere"}));
  EXPECT_EQ(Texts(c.ui.messages),
            (QStringList{LoadStringOrUnknownQ(kStrDeleteQuestion), LoadStringOrUnknownQ(1469)}));
}

TEST(MailboxAliasesView, NoAnswerToTheQuestionDeletesNothing) {
  Console<MBAliasView> c(Services());
  // Answering No to the delete question sends no delete and keeps all four rows.
  c.ui.questionAnswer = QMessageBox::No;
  c.Select({"info"});
  c.view->HandleCommand(CommandTarget::kDelete);
  EXPECT_EQ(c.view->RowCount(), 4);
  EXPECT_TRUE(c.server.With([](MailServicesState& s) { return s.deleted.empty(); }));
}

TEST(MailboxAliasesView, ADroppedLinkEndsTheDeleteLoop) {
  Console<MBAliasView> c(Services());
  c.server.With([](MailServicesState& s) { return s.drop.insert("local"); });
  c.Select({"info", "local", "sales"});
  c.view->HandleCommand(CommandTarget::kDelete);
  // The fake records "local" as deleted before dropping the link, yet its row stays; "sales",
  // after it, is never sent and keeps its row too.
  EXPECT_EQ(c.server.With([](MailServicesState& s) { return s.deleted; }),
            (std::vector<std::string>{"info", "local"}));
  EXPECT_EQ(c.Rows(1), (QStringList{"local", "nowhere", "sales"}));
  EXPECT_FALSE(c.record.Stub()->IsConnected());
}

// ---- auto-responders ----------------------------------------------------------------------------

TEST(AutoRespondersView, RowsAddInLowerCaseAndARefusedAdd) {
  Console<MailBackView> c(Services());
  ASSERT_TRUE(c.connected);
  // Responder rows show the name and its document.
  EXPECT_EQ(c.Rows(2), (QStringList{"away|holiday", "help|faq", "price|prices"}));
  c.server.With([](MailServicesState& s) { return s.refuse.insert("blocked"); });
  {
    DialogRunner::ScopedHooks hooks(
        Fill({{DlgAutoMailBack::kName, "Orders"}, {DlgAutoMailBack::kDocument, "FAQ"}}), nullptr);
    // "Orders" and "FAQ" arrive as "orders" and "faq"; the refused "blocked" adds neither a row
    // nor a server entry and shows one message.
    c.view->HandleCommand(CommandTarget::kAdd);
  }
  {
    DialogRunner::ScopedHooks hooks(
        Fill({{DlgAutoMailBack::kName, "blocked"}, {DlgAutoMailBack::kDocument, "faq"}}), nullptr);
    c.view->HandleCommand(CommandTarget::kAdd);
  }
  EXPECT_EQ(c.Rows(2), (QStringList{"away|holiday", "help|faq", "orders|faq", "price|prices"}));
  EXPECT_EQ(Texts(c.ui.messages), QStringList{LoadStringOrUnknownQ(1447)});
  EXPECT_EQ(c.Held(&MailServicesState::responders), (QStringList{"away", "help", "orders", "price"}));
}

TEST(AutoRespondersView, ARefusedDeleteKeepsItsRowAndARefreshAgrees) {
  Console<MailBackView> c(Services());
  c.server.With([](MailServicesState& s) { return s.refuse.insert("help"); });
  c.Select({"away", "help", "price"});
  c.view->HandleCommand(CommandTarget::kDelete);
  EXPECT_EQ(c.Rows(2), QStringList{"help|faq"});
  EXPECT_EQ(Texts(c.ui.messages).last(), LoadStringOrUnknownQ(1469));
  // All three rows were selected and only the refused "help" remains; reloading from the server
  // gives the same single row.
  c.view->HandleCommand(CommandTarget::kRefresh);
  EXPECT_EQ(c.Rows(2), QStringList{"help|faq"});
}

// ---- documents ----------------------------------------------------------------------------------

TEST(DocumentsView, RowsShowWhetherADocumentHasContent) {
  // The third column is Y for a document with content and N for one without.
  Console<DocumentsView> c(Services());
  ASSERT_TRUE(c.connected);
  EXPECT_EQ(c.Rows(3),
            (QStringList{"faq|common questions|Y", "holiday|out of office|N", "prices|price list|Y"}));
}

TEST(DocumentsView, AddCreatesALowerCaseEntryWithoutContentAndHonoursARefusal) {
  Console<DocumentsView> c(Services());
  c.server.With([](MailServicesState& s) { return s.refuse.insert("blocked"); });
  {
    DialogRunner::ScopedHooks hooks(
        Fill({{DlgDocumentInfo::kName, "Terms"}, {DlgDocumentInfo::kDescription, "Terms of Sale"}}), nullptr);
    c.view->HandleCommand(CommandTarget::kAdd);
  }
  // A new document has no content yet, so it shows N; its name is lower-cased and its description
  // keeps its case.
  EXPECT_TRUE(c.Rows(3).contains("terms|Terms of Sale|N"));
  {
    DialogRunner::ScopedHooks hooks(Fill({{DlgDocumentInfo::kName, "blocked"}}), nullptr);
    c.view->HandleCommand(CommandTarget::kAdd);
  }
  EXPECT_EQ(Texts(c.ui.messages), QStringList{LoadStringOrUnknownQ(1449)});
  EXPECT_EQ(c.Held(&MailServicesState::documents), (QStringList{"faq", "holiday", "prices", "terms"}));
  EXPECT_EQ(c.view->RowCount(), 4);
}

TEST(DocumentsView, ARefusedDeleteInTheMiddleKeepsItsRow) {
  Console<DocumentsView> c(Services());
  c.server.With([](MailServicesState& s) { return s.refuse.insert("holiday"); });
  c.Select({"faq", "holiday", "prices"});
  c.view->HandleCommand(CommandTarget::kDelete);
  // The refusal in the middle does not stop the loop: "faq" before it and "prices" after it are
  // both deleted.
  EXPECT_EQ(c.Rows(1), QStringList{"holiday"});
  EXPECT_EQ(c.Held(&MailServicesState::documents), QStringList{"holiday"});
  EXPECT_EQ(Texts(c.ui.messages).last(), LoadStringOrUnknownQ(1469));
}

TEST(DocumentsView, UpdateOpensAMailToTheDocumentsAddress) {
  struct Case {
    const char* domain;
    QStringList select;
    QStringList opened;
  };
  // Update opens mail to name@domain for the selected document; with no selection, or with no
  // domain name in the settings, nothing is opened.
  const Case cases[] = {
      {"example.test", {"prices"}, {"mailto:prices@example.test"}},
      {"example.test", {}, {}},
      {nullptr, {"prices"}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.domain ? k.domain : "(no domain)");
    Console<DocumentsView> c(Services());
    auto settings = std::make_unique<ConsoleSettings>();
    // Left unset when domain is null, so the record's settings carry no domain name.
    if (k.domain) settings->DomainName = strdup(k.domain);
    c.record.ReplaceSettings(std::move(settings));
    c.Select(k.select);
    c.view->HandleCommand(DocumentsView::kUpdate);
    QStringList opened;
    for (const QUrl& url : c.ui.opened) opened << url.toString();
    EXPECT_EQ(opened, k.opened);
  }
}

// ---- external modules ---------------------------------------------------------------------------

TEST(ExternalModulesView, DialogNeedsAPathAndAnEditableName) {
  struct Case {
    bool locked;
    const char* name;
    const char* path;
    bool accepted;
  };
  // Unlocked, an empty name is refused; the path must be non-blank whether locked or not; locked
  // with "Selected Items" as name, any non-blank path is accepted.
  const Case cases[] = {
      {false, "fax", "/opt/fax/send", true},
      {false, "", "/opt/fax/send", false},
      {false, "fax", "", false},
      {false, "fax", "   ", false},
      {true, "Selected Items", "/opt/x", true},
      {true, "Selected Items", "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " -> " + k.path);
    ScriptedConsoleUi ui;
    DialogAddExtModule dialog(k.locked, false, &ui);
    dialog.SetValues(k.name, k.path, QString());
    dialog.setResult(QDialog::Rejected);
    dialog.accept();
    EXPECT_EQ(dialog.result() == QDialog::Accepted, k.accepted);
    EXPECT_EQ(Texts(ui.messages), k.accepted ? QStringList{} : QStringList{LoadStringOrUnknownQ(1480)});
  }
}

TEST(ExternalModulesView, BrowseIsOfferedOnlyWhenTheServerRunsOnThisMachine) {
  for (bool local : {false, true}) {
    // The second argument decides whether the Browse control is created at all.
    DialogAddExtModule dialog(false, local, nullptr);
    EXPECT_EQ(FindControl(&dialog, DialogAddExtModule::kBrowse) != nullptr, local);
  }
}

TEST(ExternalModulesView, RowsAddAndARefusedAdd) {
  Console<ExternalModuleView> c(Services());
  ASSERT_TRUE(c.connected);
  // A module without parameters shows an empty third column.
  EXPECT_EQ(c.Rows(3),
            (QStringList{"fax|/opt/fax/send|-q", "print|/usr/bin/lp|", "sms|/opt/sms/send|--to %u"}));
  c.server.With([](MailServicesState& s) { return s.refuse.insert("blocked"); });
  {
    DialogRunner::ScopedHooks hooks(Fill({{DialogAddExtModule::kName, "Scan"},
                                          {DialogAddExtModule::kPath, "/opt/scan/run"},
                                          {DialogAddExtModule::kParameters, "-v"}}),
                                    nullptr);
    c.view->HandleCommand(CommandTarget::kAdd);
  }
  {
    DialogRunner::ScopedHooks hooks(
        Fill({{DialogAddExtModule::kName, "blocked"}, {DialogAddExtModule::kPath, "/bin/true"}}), nullptr);
    c.view->HandleCommand(CommandTarget::kAdd);
  }
  // "Scan" is stored as "scan" with path and parameters as typed; the refused "blocked" adds no
  // row, leaving three plus one.
  EXPECT_TRUE(c.Rows(3).contains("scan|/opt/scan/run|-v"));
  EXPECT_EQ(c.view->RowCount(), 4);
  EXPECT_EQ(Texts(c.ui.messages), QStringList{LoadStringOrUnknownQ(1447)});
}

TEST(ExternalModulesView, ChangingSeveralSendsEachNameWithTheCommonPathAndKeepsRefusedRows) {
  Console<ExternalModuleView> c(Services());
  c.server.With([](MailServicesState& s) { return s.refuse.insert("print"); });
  c.Select({"fax", "print", "sms"});
  QString shownName, shownPath;
  {
    DialogRunner::ScopedHooks hooks(
        [&](QDialog& d) {
          shownName = Find<QLineEdit>(&d, DialogAddExtModule::kName)->text();
          shownPath = Find<QLineEdit>(&d, DialogAddExtModule::kPath)->text();
          return Fill({{DialogAddExtModule::kPath, "/opt/common"}, {DialogAddExtModule::kParameters, "-x"}})(
              d);
        },
        nullptr);
    c.view->HandleCommand(ExternalModuleView::kChange);
  }
  // For several modules the name field shows "Selected Items" and the path starts empty rather
  // than holding one module's path.
  EXPECT_EQ(shownName, "Selected Items");
  EXPECT_EQ(shownPath, "");
  const auto sent = c.server.With([](MailServicesState& s) {
    QStringList out;
    for (const auto& u : s.moduleUpdates)
      out << QStringLiteral("%1>%2 %3").arg(u->USER, u->MODULEPATH, u->CMDLINE);
    return out;
  });
  // Every selected module gets one update with its own name and the common path and parameters,
  // the refused "print" included; its row keeps its old path and empty parameters.
  EXPECT_EQ(sent, (QStringList{"fax>/opt/common -x", "print>/opt/common -x", "sms>/opt/common -x"}));
  EXPECT_EQ(c.Rows(3), (QStringList{"fax|/opt/common|-x", "print|/usr/bin/lp|", "sms|/opt/common|-x"}));
  EXPECT_EQ(Texts(c.ui.messages), QStringList{LoadStringOrUnknownQ(1492)});
}

TEST(ExternalModulesView, ARefusedDeleteKeepsItsRow) {
  Console<ExternalModuleView> c(Services());
  c.server.With([](MailServicesState& s) { return s.refuse.insert("print"); });
  c.Select({"fax", "print", "sms"});
  c.view->HandleCommand(CommandTarget::kDelete);
  // "fax" and "sms" are deleted on the server and in the view; the refused "print" stays in both.
  EXPECT_EQ(c.Rows(1), QStringList{"print"});
  EXPECT_EQ(c.Held(&MailServicesState::modules), QStringList{"print"});
  EXPECT_EQ(Texts(c.ui.messages).last(), LoadStringOrUnknownQ(1469));
}

}  // namespace
