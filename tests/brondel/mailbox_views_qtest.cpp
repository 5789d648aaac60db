// The mailbox list view, its properties sheet and its imports against a fake administration server
// that keeps the mailboxes: rows as the server holds them, adds, edits, deletes (a refusal in the
// middle of several), clearing and remailing, the sheet's validation and its untouched round trip,
// and the imports from a text file, from system accounts and from 2.x tables (python3-dbf fixtures).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QTabWidget>
#include <fstream>
#include <memory>

#include "Brondel/client/ControlRecord.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/CMailboxPropertiesSheet.h"
#include "Brondel/dialogs/DialogImportNTUsers.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/views/MainUserListView.h"
#include "brondel/FakeSiteServer.h"
#include "brondel/ScriptedConsoleUi.h"
#include "brondel/DialogFill.h"
#include "support/DbfFixtures.h"

namespace {

using fake_admin::FakeSiteServer;
using fake_admin::SiteState;

// Message texts in the order they were shown, so that whole sequences can be compared.
QStringList Texts(const std::vector<ShownMessage>& messages) {
  QStringList texts;
  for (const ShownMessage& m : messages) texts << m.text;
  return texts;
}


// A connected console (record + client) and the mailbox view over a fake site.
struct Console {
  // ui is declared before record and so is built before record takes its address. The view is
  // refreshed straight after connecting, so every test starts with the server's rows. The default
  // flags 0x8000 make an NT-family server, which the tests compare against 0.
  explicit Console(SiteState state, uint32_t flags = 0x8000) : server(std::move(state), flags), record(&ui) {
    ServerStub* stub = record.AttachStub(std::make_unique<ServerStub>(fake_admin::kLinkKey));
    connected = stub->Connect(server.address().c_str(), "secret") == 0;
    view.SetRecord(&record);
    view.HandleCommand(CommandTarget::kRefresh);
  }
  // The record disconnects before the join, so the fake server's session ends rather than Join
  // waiting on a live connection.
  ~Console() {
    record.Disconnect();
    server.Join();
  }
  // Rows as "name|type|valid|full name|forward|quota|count".
  QStringList Rows() const {
    QStringList rows;
    for (int r = 0; r < view.RowCount(); ++r) {
      QStringList cells;
      for (int c = 0; c < 7; ++c) cells << view.Cell(r, c);
      rows << cells.join('|');
    }
    return rows;
  }
  QStringList Names() const {
    QStringList names;
    for (int r = 0; r < view.RowCount(); ++r) names << view.Cell(r, 0);
    return names;
  }
  // With runs the lambda on the fake's state and returns its result. The tests expect these names
  // to match the view's rows in the same order.
  QStringList ServerNames() {
    return server.With([](SiteState& s) {
      QStringList names;
      for (auto& [name, item] : s.mailboxes) names << QString::fromStdString(name);
      return names;
    });
  }
  // Clears the selection first; names with no row are ignored.
  void Select(const QStringList& names) {
    view.clearSelection();
    for (int r = 0; r < view.RowCount(); ++r)
      if (names.contains(view.Cell(r, 0))) view.SelectRow(r, true);
  }

  ScriptedConsoleUi ui;
  FakeSiteServer server;
  ControlRecord record;
  bool connected = false;
  MainUserListView view;
};

SiteState ThreeMailboxes() {
  SiteState s;
  s.mailboxes["alice"] = FakeSiteServer::Mailbox("alice", 0, 1048576, 3, "Alice Example");
  s.mailboxes["bob"] = FakeSiteServer::Mailbox("bob", 0x1 | 0x2, 1536, 0, nullptr, "bob", "relay.example.test");
  s.mailboxes["carol"] = FakeSiteServer::Mailbox("carol", 0x8 | 0x4, -1, 12, "Carol", "carol", nullptr);
  return s;
}

// Runs the sheet (or any dialog) through a script that sets its controls and presses OK; the result
// of that press (a dialog that refused stays Rejected).
DialogRunner::ExecHook Script(std::function<void(QDialog&)> fill, int* runs = nullptr) {
  return [fill, runs](QDialog& dialog) {
    // runs counts how often the dialog was shown.
    if (runs) ++*runs;
    fill(dialog);
    // Resetting the result first is what exposes a refused OK: only an accept() that reaches
    // QDialog::done turns it into Accepted.
    dialog.setResult(QDialog::Rejected);
    dialog.accept();
    return dialog.result();
  };
}

// Finds the line edit by control id. An unknown id fails the test and leaves only this helper.
void SetText(QDialog& d, int id, const QString& text) {
  QLineEdit* edit = Find<QLineEdit>(&d, id);
  ASSERT_NE(edit, nullptr) << id;
  edit->setText(text);
  // As typed: the password page notices typing only.
  emit edit->textEdited(text);
}

TEST(MailboxView, RowsShowWhatTheServerHolds) {
  // An NT-family server shows the account icon for 0x8; another shows the mailbox icon.
  for (uint32_t flags : {0x8000u, 0u}) {
    SCOPED_TRACE(flags);
    Console c(ThreeMailboxes(), flags);
    ASSERT_TRUE(c.connected);
    // Only the NT-family server shows carol's account column as 1.
    const QString account = flags ? "1" : "0";
    EXPECT_EQ(c.Rows(), (QStringList{"alice|0|3|Alice Example||1M|3",
                                     "bob|0|2||[F] bob@relay.example.test|1.5K|0",
                                     "carol|" + account + "|3|Carol|[C] carol|unlimited|12"}));
    EXPECT_TRUE(c.ui.messages.empty());
    EXPECT_EQ(c.ui.waitDepth, 0);
  }
  // An empty site gives no rows and no messages.
  Console empty(SiteState{});
  EXPECT_EQ(empty.view.RowCount(), 0);
  EXPECT_TRUE(empty.ui.messages.empty());
}

// 0 and -1 both read "unlimited". 1023 stays in bytes, 1024 is 1K and 1536 is 1.5K.
TEST(MailboxView, QuotaColumn) {
  const struct {
    int32_t size;
    const char* shown;
  } cases[] = {{0, "unlimited"}, {-1, "unlimited"}, {1024, "1K"}, {1536, "1.5K"}, {1048576, "1M"}, {1023, "1023"}};
  SiteState s;
  for (const auto& q : cases) {
    // Adding 10 keeps the names distinct and free of a minus sign: -1 gives "q9" and 0 gives
    // "q10".
    const std::string name = "q" + std::to_string(q.size + 10);
    s.mailboxes[name] = FakeSiteServer::Mailbox(name.c_str(), 0, q.size);
  }
  Console c(std::move(s));
  for (const auto& q : cases) {
    const QString name = QString::fromStdString("q" + std::to_string(q.size + 10));
    const int row = c.Names().indexOf(name);
    ASSERT_GE(row, 0);
    EXPECT_EQ(c.view.Cell(row, MainUserListView::kQuota), QString(q.shown)) << q.size;
  }
}

// "Erin" is sent and stored as "erin". "ALICE" is caught as a duplicate regardless of case and
// never sent. "dora" is sent, refused by the fake, and reported. After every case the view holds
// exactly the server's names.
TEST(MailboxView, AddChecksDuplicatesAndShowsOnlyWhatTheServerAdded) {
  SiteState s = ThreeMailboxes();
  s.refuse = {"dora"};
  Console c(std::move(s));
  const struct {
    const char* typed;
    QStringList messages;
    bool sent;
  } cases[] = {
      {"Erin", {}, true},
      {"ALICE", {"Duplicated user name."}, false},
      {"dora", {"Cannot add a new mailbox."}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.typed);
    c.ui.messages.clear();
    // Counting before each case lets every case check only its own send.
    const size_t sentBefore = c.server.With([](SiteState& st) { return st.added.size(); });
    DialogRunner::ScopedHooks hooks(Script([&](QDialog& d) {
                                      SetText(d, CMailBoxPropertiesPage1::kName, k.typed);
                                      SetText(d, CMailBoxPropertiesPage2::kPassword, "pw");
                                      SetText(d, CMailBoxPropertiesPage2::kConfirm, "pw");
                                    }),
                                    nullptr);
    c.view.HandleCommand(CommandTarget::kAdd);
    EXPECT_EQ(Texts(c.ui.messages), k.messages);
    EXPECT_EQ(c.server.With([](SiteState& st) { return st.added.size(); }), sentBefore + (k.sent ? 1 : 0));
    EXPECT_EQ(c.Names(), c.ServerNames());
  }
  EXPECT_TRUE(c.Names().contains("erin"));
  // The new mailbox went with its typed password, lower-cased name, and no password kept in the row.
  auto sent = c.server.With([](SiteState& st) { return st.added.front(); });
  // front() is Erin's record: she was the first case, and ALICE never reached the server.
  EXPECT_STREQ(sent->user, "erin");
  EXPECT_STREQ(sent->password, "pw");
  // Every wait indicator opened during the adds was closed again.
  EXPECT_EQ(c.ui.waitDepth, 0);
}

TEST(MailboxView, PropertiesUpdateAndARefusedUpdateKeepsTheServersValues) {
  SiteState s = ThreeMailboxes();
  Console c(std::move(s));
  c.Select({"alice"});
  DialogRunner::ScopedHooks hooks(Script([&](QDialog& d) { SetText(d, CMailBoxPropertiesPage1::kFullName, "Alice New"); }),
                                  nullptr);
  c.view.HandleCommand(CommandTarget::kProperties);
  EXPECT_TRUE(c.ui.messages.empty());
  EXPECT_EQ(c.view.Cell(c.Names().indexOf("alice"), MainUserListView::kFullName), "Alice New");
  EXPECT_STREQ(c.server.With([](SiteState& st) { return st.mailboxes["alice"]->fullName; }), "Alice New");

  // The refusal is set after connecting, so only the second properties command meets it.
  c.server.With([](SiteState& st) { return st.refuse.insert("bob"); });
  c.Select({"bob"});
  // Forwarding is switched to kNone, yet after the refusal the row still shows bob's forward as
  // the server holds it.
  DialogRunner::ScopedHooks refused(Script([&](QDialog& d) {
                                      Find<QRadioButton>(&d, CMailBoxPropertiesPage3::kNone)->setChecked(true);
                                    }),
                                    nullptr);
  c.view.HandleCommand(CommandTarget::kProperties);
  EXPECT_EQ(Texts(c.ui.messages), QStringList{"Failed to modify the settings of selected item(s)."});
  EXPECT_EQ(c.view.Cell(c.Names().indexOf("bob"), MainUserListView::kForward), "[F] bob@relay.example.test");
}

TEST(MailboxView, ARefusalInTheMiddleOfSeveralDeletesKeepsThatRowAndSaysSoOnce) {
  SiteState s = ThreeMailboxes();
  s.refuse = {"bob"};
  Console c(std::move(s));
  c.Select({"alice", "bob", "carol"});
  c.ui.questionAnswer = QMessageBox::No;
  // Answering No leaves all three rows and sends no delete.
  c.view.HandleCommand(CommandTarget::kDelete);
  EXPECT_EQ(c.view.RowCount(), 3);
  c.ui.messages.clear();
  c.ui.questionAnswer = QMessageBox::Yes;
  c.view.HandleCommand(CommandTarget::kDelete);
  EXPECT_EQ(Texts(c.ui.messages), (QStringList{"Are you sure to delete selected item(s)?",
                                               "Cannot delete selected user(s).\nbob"}));
  // All three deletes are sent even though bob's, in the middle, is refused; only bob is named in
  // the message.
  EXPECT_EQ(c.server.With([](SiteState& st) { return st.deleted; }),
            (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(c.Names(), QStringList{"bob"});
  c.view.HandleCommand(CommandTarget::kRefresh);
  EXPECT_EQ(c.Names(), QStringList{"bob"});
}

// carol is refused so that remail's failure path is exercised; alice's clear goes through.
TEST(MailboxView, ClearAndRemailSetTheCountToZero) {
  SiteState s = ThreeMailboxes();
  s.refuse = {"carol"};
  Console c(std::move(s));
  c.Select({"alice"});
  c.view.HandleCommand(MainUserListView::kClear);
  EXPECT_EQ(c.view.Cell(c.Names().indexOf("alice"), MainUserListView::kMessages), "0");
  c.Select({"carol"});
  c.ui.messages.clear();
  c.view.HandleCommand(MainUserListView::kRemail);
  EXPECT_EQ(c.ui.messages.size(), 1u);
  EXPECT_EQ(c.view.Cell(c.Names().indexOf("carol"), MainUserListView::kMessages), "12");
  // carol is listed although refused, so the request itself reached the server while the row kept
  // 12.
  EXPECT_EQ(c.server.With([](SiteState& st) { return st.remailed; }), std::vector<std::string>{"carol"});
}

// ---- the sheet ----------------------------------------------------------------------------------

TEST(MailboxSheet, OkWithoutTouchingAnythingSendsBackTheSameRecord) {
  const struct {
    int32_t flags, maxSize, maxDay;
    const char *fwdUser, *fwdHost;
  } cases[] = {{0, 5000000, 30, nullptr, nullptr},
               {0x1 | 0x2, 1000000, -1, "bob", "relay.example.test"},
               {0x8 | 0x4, -1, 730, "c", "copy.example.test"},
               {0, 1023, 1, nullptr, nullptr}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.maxSize);
    SiteState s;
    s.mailboxes["one"] = FakeSiteServer::Mailbox("one", k.flags, k.maxSize, 4, "Full Name", k.fwdUser, k.fwdHost);
    // maxDay is not among Mailbox's arguments, so it is set on the record afterwards.
    s.mailboxes["one"]->maxDay = k.maxDay;
    Console c(std::move(s));
    c.Select({"one"});
    DialogRunner::ScopedHooks hooks(Script([](QDialog&) {}), nullptr);
    c.view.HandleCommand(CommandTarget::kProperties);
    ASSERT_EQ(c.server.With([](SiteState& st) { return st.updated.size(); }), 1u);
    auto sent = c.server.With([](SiteState& st) { return st.updated[0]; });
    EXPECT_STREQ(sent->user, "one");
    EXPECT_STREQ(sent->fullName, "Full Name");
    EXPECT_EQ(sent->userFlag, k.flags);  // 0x8000 clear: no new password
    EXPECT_EQ(sent->password, nullptr);
    EXPECT_EQ(sent->maxSize, k.maxSize);
    EXPECT_EQ(sent->maxDay, k.maxDay);
    EXPECT_STREQ(sent->fwdUser, k.fwdUser);
    EXPECT_STREQ(sent->fwdHost, k.fwdHost);
    EXPECT_TRUE(c.ui.messages.empty());
  }
}

// Chooses "Limit to:" for the life time and types the days over the field's text.
void LimitDays(QDialog& d, const char* days) {
  Find<QRadioButton>(&d, CMailBoxPropertiesPage4::kLimitDays)->setChecked(true);
  TypeInto(FindControl(&d, CMailBoxPropertiesPage4::kDays), QString::fromLatin1(days));
}

TEST(MailboxSheet, ValidationKeepsTheSheetOpenOrWritesTheRecord) {
  using P1 = CMailBoxPropertiesPage1;
  using P2 = CMailBoxPropertiesPage2;
  using P3 = CMailBoxPropertiesPage3;
  using P4 = CMailBoxPropertiesPage4;
  struct Case {
    const char* what;
    std::function<void(QDialog&)> fill;
    const char* message;  // null: accepted
    std::function<void(UserItem&)> check;
  };
  // Worked values: 1.5M is 1.5 × 1048576 = 1572864. Quota "0" and "unlimited" both store -1. 3000M
  // is over 2047M and refused. Days that are not a number or below 0 store 0, and 99999 is cut to
  // 730. "secret " differs from "secret" only by a trailing blank, so nothing is trimmed.
  const Case cases[] = {
      {"password and confirmation differ",
       [](QDialog& d) { SetText(d, P2::kPassword, "secret"); SetText(d, P2::kConfirm, "secret "); },
       "The password is different from its confirmation.\nPlease try again.", nullptr},
      {"password kept exactly, blanks included",
       [](QDialog& d) { SetText(d, P2::kPassword, " pass word  "); SetText(d, P2::kConfirm, " pass word  "); },
       nullptr,
       [](UserItem& r) { EXPECT_STREQ(r.password, " pass word  "); EXPECT_EQ(r.userFlag & 0x8000, 0x8000); }},
      {"an empty password stores none",
       [](QDialog& d) { SetText(d, P2::kPassword, ""); SetText(d, P2::kConfirm, ""); },
       nullptr, [](UserItem& r) { EXPECT_EQ(r.password, nullptr); EXPECT_EQ(r.userFlag & 0x8000, 0x8000); }},
      {"windows password",
       [](QDialog& d) {
         // Ticking the Windows password box disables both password fields.
         Find<QCheckBox>(&d, P2::kWindows)->setChecked(true);
         EXPECT_FALSE(Find<QLineEdit>(&d, P2::kPassword)->isEnabled());
         EXPECT_FALSE(Find<QLineEdit>(&d, P2::kConfirm)->isEnabled());
       },
       nullptr, [](UserItem& r) { EXPECT_EQ(r.userFlag & 0x8, 0x8); }},
      {"forward without destination",
       [](QDialog& d) { Find<QRadioButton>(&d, P3::kForward)->setChecked(true); SetText(d, P3::kDestination, ""); },
       "You didn't input complete information in some fields.", nullptr},
      {"forward to no address",
       [](QDialog& d) { Find<QRadioButton>(&d, P3::kCopy)->setChecked(true); SetText(d, P3::kDestination, "no@"); },
       "The email address is invalid or syntax error.", nullptr},
      {"forward to an address",
       [](QDialog& d) {
         Find<QRadioButton>(&d, P3::kForward)->setChecked(true);
         SetText(d, P3::kDestination, "Someone@Else.Example.Test");
       },
       nullptr,
       [](UserItem& r) {
         // Both parts of the address are lower-cased and split at '@'; within bits 0x6 only 0x2 is
         // set, the bit bob's forward row carries.
         EXPECT_STREQ(r.fwdUser, "someone");
         EXPECT_STREQ(r.fwdHost, "else.example.test");
         EXPECT_EQ(r.userFlag & 0x6, 0x2);
       }},
      {"quota 1.5M",
       [](QDialog& d) { Find<QRadioButton>(&d, P4::kLimitSize)->setChecked(true); SetText(d, P4::kSize, "1.5M"); },
       nullptr, [](UserItem& r) { EXPECT_EQ(r.maxSize, 1572864); }},
      {"quota 0",
       [](QDialog& d) { Find<QRadioButton>(&d, P4::kLimitSize)->setChecked(true); SetText(d, P4::kSize, "0"); },
       nullptr, [](UserItem& r) { EXPECT_EQ(r.maxSize, -1); }},
      {"unlimited whatever the text",
       [](QDialog& d) { Find<QRadioButton>(&d, P4::kUnlimitedSize)->setChecked(true); SetText(d, P4::kSize, "4M"); },
       nullptr, [](UserItem& r) { EXPECT_EQ(r.maxSize, -1); }},
      {"quota beyond the largest", 
       [](QDialog& d) { Find<QRadioButton>(&d, P4::kLimitSize)->setChecked(true); SetText(d, P4::kSize, "3000M"); },
       "The quota is too large: at most 2047M.", nullptr},
      {"days not a number",
       [](QDialog& d) { LimitDays(d, "ten"); }, nullptr, [](UserItem& r) { EXPECT_EQ(r.maxDay, 0); }},
      {"days", [](QDialog& d) { LimitDays(d, "14"); }, nullptr, [](UserItem& r) { EXPECT_EQ(r.maxDay, 14); }},
      // 0 days is no limit, as the record reads it.
      {"days below 0", [](QDialog& d) { LimitDays(d, "-5"); }, nullptr,
       [](UserItem& r) { EXPECT_EQ(r.maxDay, 0); }},
      {"days above the most the record keeps", [](QDialog& d) { LimitDays(d, "99999"); }, nullptr,
       [](UserItem& r) { EXPECT_EQ(r.maxDay, 730); }},
      {"new mailbox name in capitals",
       [](QDialog& d) { SetText(d, P1::kName, "NewBox"); }, nullptr,
       [](UserItem& r) { EXPECT_STREQ(r.user, "newbox"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case gets a fresh UI, so messages never carry over between cases.
    ScriptedConsoleUi ui;
    CMailboxPropertiesSheet sheet("Mailbox Properties", nullptr, &ui);
    // New-mailbox mode, where the name field is editable. The record starts as "old" with maxSize
    // 2048, so an untouched 2048 shows nothing was written.
    sheet.SetNewMailbox(true);
    sheet.Record().SetName("old");
    sheet.Record().maxSize = 2048;
    DialogRunner::ScopedHooks hooks(Script(k.fill), nullptr);
    const int result = sheet.DoModal();
    if (k.message) {
      EXPECT_EQ(result, QDialog::Rejected);
      EXPECT_EQ(Texts(ui.messages), QStringList{k.message});
      EXPECT_EQ(sheet.Record().maxSize, 2048);  // nothing written
      EXPECT_EQ(sheet.Record().userFlag & 0x8000, 0);
    } else {
      EXPECT_EQ(result, QDialog::Accepted);
      EXPECT_TRUE(ui.messages.empty()) << Texts(ui.messages).join('/').toStdString();
      k.check(sheet.Record());
    }
  }
  // In edit mode the name cannot be changed.
  CMailboxPropertiesSheet sheet("Mailbox Properties");
  sheet.Record().SetName("fixed");
  DialogRunner::ScopedHooks hooks(Script([](QDialog& d) {
                                    EXPECT_FALSE(Find<QLineEdit>(&d, P1::kName)->isEnabled());
                                    SetText(d, P1::kName, "other");
                                  }),
                                  nullptr);
  EXPECT_EQ(sheet.DoModal(), QDialog::Accepted);
  EXPECT_STREQ(sheet.Record().user, "fixed");
}

// ---- imports ------------------------------------------------------------------------------------

TEST(MailboxImport, TextFileLinesAndTheLinesThatFailed) {
  ScopedTempDir dir;
  const std::string path = dir.file("users.txt");
  std::ofstream(path, std::ios::binary) << "   anna   first second\r\n"
                                           "solo\n"
                                           "\tTabbed pw\n"
                                           "\x01skipped\n"
                                           "\n"
                                           "      \n"
                                           "alice taken\n"
                                           "\xe9t\xe9 x\n"
                                           "last";
  SiteState s;
  s.mailboxes["alice"] = FakeSiteServer::Mailbox("alice");
  Console c(std::move(s));
  // The second hook answers the file prompt with the fixture's path.
  DialogRunner::ScopedHooks hooks(nullptr, [&](const QString&) { return QString::fromStdString(path); });
  c.view.HandleCommand(MainUserListView::kImportText);
  std::vector<std::pair<std::string, std::string>> sent;
  c.server.With([&](SiteState& st) {
    // Null name or password is recorded as "" so that every send can be compared.
    for (auto& u : st.added) sent.emplace_back(u->user ? u->user : "", u->password ? u->password : "");
    return 0;
  });
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"anna", "first"}, {"solo", ""}, {"tabbed", "pw"}, {"alice", "taken"}, {"last", ""}}));
  EXPECT_EQ(Texts(c.ui.messages), QStringList{"Cannot add a new mailbox.\nline 7: alice"});
  EXPECT_EQ(c.Names(), (QStringList{"alice", "anna", "last", "solo", "tabbed"}));
}

// Leading blanks are skipped, and a control byte ends a word: "x\x01y" gives "x". Lines starting
// with \x1f or \x80, and empty lines, are not taken, while \x7f is taken as a name.
TEST(MailboxImport, LineParsing) {
  const struct {
    const char* line;
    bool taken;
    const char *name, *password;
  } cases[] = {{"  a  b  c", true, "a", "b"}, {"one", true, "one", ""}, {"x\x01y", true, "x", ""},
               {"\x7f", true, "\x7f", ""},   {"\x1f", false, "", ""},   {"\x80x", false, "", ""},
               {"", false, "", ""}};
  for (const auto& k : cases) {
    std::string name, password;
    EXPECT_EQ(MainUserListView::ParseImportLine(k.line, name, password), k.taken) << k.line;
    EXPECT_EQ(name, k.name);
    EXPECT_EQ(password, k.password);
  }
  std::string name, password;
  // A 600-character name is taken but cut to 509 characters.
  ASSERT_TRUE(MainUserListView::ParseImportLine(std::string(600, 'n'), name, password));
  EXPECT_EQ(name.size(), 509u);
}

// Every table yields alice, carol and dave in that order, and the file's bytes are compared before
// and after to show the import only reads it.
TEST(MailboxImport, OldTablesImportLiveRecordsAndStayUnchanged) {
  DbfFixtures fixtures;
  ASSERT_TRUE(fixtures.Ok()) << "python3-dbf could not write the fixtures";
  for (const char* table : {"users.dbf", "vusers.dbf", "upper.dbf"}) {
    SCOPED_TRACE(table);
    const std::string path = fixtures.Path(table);
    const auto before = DbfFixtures::Bytes(path);
    Console c(SiteState{});
    DialogRunner::ScopedHooks hooks(nullptr, [&](const QString&) { return QString::fromStdString(path); });
    c.view.HandleCommand(MainUserListView::kImportOld);
    EXPECT_TRUE(c.ui.messages.empty()) << Texts(c.ui.messages).join('/').toStdString();
    EXPECT_EQ(c.Names(), (QStringList{"alice", "carol", "dave"}));
    c.server.With([](SiteState& st) {
      EXPECT_EQ(st.added.size(), 3u);
      UserItem& alice = *st.added[0];
      EXPECT_STREQ(alice.password, "pw one");
      EXPECT_STREQ(alice.fullName, "Alice Example");
      EXPECT_EQ(alice.maxSize, 1048576);
      EXPECT_EQ(alice.userFlag, 0);
      UserItem& carol = *st.added[1];
      EXPECT_EQ(carol.userFlag, 1 | 0x8 | 0x2);
      EXPECT_EQ(std::string(carol.fullName), "Carol " + std::string(300, 'x'));
      EXPECT_STREQ(carol.fwdHost, "relay.example.test");
      // dave's table row has a forward host without a user, so neither the flag nor the host is
      // sent.
      UserItem& dave = *st.added[2];  // a forward host without a forward user: no forwarding
      EXPECT_EQ(dave.userFlag, 0);
      EXPECT_EQ(dave.fwdHost, nullptr);
      return 0;
    });
    EXPECT_EQ(DbfFixtures::Bytes(path), before);
  }
}

TEST(MailboxImport, OldTablesThatCannotBeImportedSaySo) {
  DbfFixtures fixtures;
  ASSERT_TRUE(fixtures.Ok());
  std::vector<char> damaged = DbfFixtures::Bytes(fixtures.Path("users.dbf"));
  damaged[4] = 90;  // more records than the file holds
  DbfFixtures::Write(fixtures.Path("damaged.dbf"), damaged);
  // The companion .fpt is copied unchanged, so the record count is the only damage.
  DbfFixtures::Write(fixtures.Path("damaged.fpt"), DbfFixtures::Bytes(fixtures.Path("users.fpt")));
  const struct {
    const char* table;
    const char* reason;
    size_t sent;
  } cases[] = {{"damaged.dbf", "records announced", 0},
               {"other.dbf", "not a user table", 0},
               {"allgone.dbf", nullptr, 0},
               {"users.dbf", "record 3: carol", 2}};
  // With carol refused, users.dbf sends two records and names her record number in its single
  // message; allgone.dbf sends nothing and shows nothing.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.table);
    SiteState s;
    s.refuse = {"carol"};
    Console c(std::move(s));
    DialogRunner::ScopedHooks hooks(nullptr, [&](const QString&) { return QString::fromStdString(fixtures.Path(k.table)); });
    c.view.HandleCommand(MainUserListView::kImportOld);
    EXPECT_EQ(c.server.With([](SiteState& st) { return st.added.size(); }), k.sent);
    if (k.reason) {
      ASSERT_EQ(c.ui.messages.size(), 1u);
      EXPECT_TRUE(c.ui.messages[0].text.contains(k.reason)) << c.ui.messages[0].text.toStdString();
    } else {
      EXPECT_TRUE(c.ui.messages.empty());
    }
  }
}

TEST(MailboxImport, SystemAccounts) {
  SiteState s;
  s.windowsUsers = {"Guest", "Admin", "Worker"};
  s.refuse = {"guest"};
  Console c(std::move(s));
  EXPECT_TRUE(c.view.IsCommandEnabled(MainUserListView::kImportWindows));
  int runs = 0;
  bool firstTry = true;
  // One run covers two presses of OK. The first press, with an invalid address, keeps the dialog
  // open and shows a message; the second, with a valid address, closes it.
  DialogRunner::ScopedHooks hooks(
      [&](QDialog& d) {
        ++runs;
        auto& dialog = dynamic_cast<DialogImportNTUsers&>(d);
        dialog.Available()->selectAll();
        dialog.MoveSelected(true);
        Find<QRadioButton>(&d, DialogImportNTUsers::kLimited)->setChecked(true);
        EXPECT_EQ(Find<QLineEdit>(&d, DialogImportNTUsers::kQuota)->text(), "10M");
        // A quota of 5 is sent as 0, which the server reads as unlimited (-1).
        Find<QLineEdit>(&d, DialogImportNTUsers::kQuota)->setText("5");  // ten bytes or less: none
        Find<QCheckBox>(&d, DialogImportNTUsers::kForward)->setChecked(true);
        Find<QLineEdit>(&d, DialogImportNTUsers::kAddress)->setText("not an address");
        d.setResult(QDialog::Rejected);
        d.accept();
        EXPECT_EQ(d.result(), QDialog::Rejected);  // the invalid address keeps it open
        EXPECT_EQ(Texts(c.ui.messages), QStringList{"The email address is invalid or syntax error."});
        firstTry = false;
        Find<QLineEdit>(&d, DialogImportNTUsers::kAddress)->setText("Boss@Example.Test");
        d.accept();
        return d.result();
      },
      nullptr);
  // Afterwards exactly two messages are expected: the address error from the first press, then the
  // report naming the refused guest.
  c.ui.messages.clear();
  c.view.HandleCommand(MainUserListView::kImportWindows);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(firstTry);
  c.server.With([](SiteState& st) {
    EXPECT_EQ(st.added.size(), 3u);
    for (auto& u : st.added) {
      EXPECT_EQ(u->userFlag, 0x8 | 0x2);
      EXPECT_EQ(u->maxSize, -1);  // 0 sent, read as unlimited
      EXPECT_STREQ(u->fwdUser, "boss");
      EXPECT_STREQ(u->fwdHost, "example.test");
    }
    return 0;
  });
  ASSERT_EQ(c.ui.messages.size(), 2u);
  EXPECT_EQ(c.ui.messages[1].text, "Cannot add a new mailbox.\nNot added: guest");
  // Windows names arrive lower-cased; the refused guest gets no row.
  EXPECT_EQ(c.Names(), (QStringList{"admin", "worker"}));
  // Not offered by a server outside the NT family.
  Console other(SiteState{}, 0);
  EXPECT_FALSE(other.view.IsCommandEnabled(MainUserListView::kImportWindows));
}

}  // namespace
