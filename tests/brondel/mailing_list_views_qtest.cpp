// The mailing-list views against a fake server that keeps lists and members: rows and selector choices
// as the server holds them, adds (duplicates in other letter case refused before anything is sent,
// titles lower-cased), properties, renames, deletes with a refusal in the middle, the posting address of
// each posting class, members added and deleted, the import of a file with bad lines, the export round
// trip, the list dialog's validation and the mailbox pane's "Add to mailing lists".
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTextStream>
#include <memory>

#include "Brondel/client/ConsoleSettings.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DialogAddList.h"
#include "Brondel/dialogs/DialogAddToList.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/DlgAskListTitle.h"
#include "Brondel/dialogs/DlgAskSubscriber.h"
#include "Brondel/dialogs/DlgImportEmail.h"
#include "Brondel/views/CMainView.h"
#include "Brondel/views/CSelectorWnd.h"
#include "Brondel/views/FuncPanel.h"
#include "Brondel/views/MailSubscribersView.h"
#include "Brondel/views/MailTitleView.h"
#include "Brondel/views/MainUserListView.h"
#include "Brondel/views/TreeItemInfo.h"
#include "UserBase.h"
#include "brondel/FakeListsServer.h"
#include "brondel/ScriptedConsoleUi.h"
#include "brondel/DialogFill.h"

namespace {

using fake_admin::FakeListsServer;
using fake_admin::ListsState;
using Fake = FakeListsServer;

// Keeps only each message's text, in the order shown, so tests can compare what was said without
// caption or icon.
QStringList Texts(const std::vector<ShownMessage>& messages) {
  QStringList texts;
  for (const ShownMessage& m : messages) texts << m.text;
  return texts;
}


// Three lists under tokens 3, 5 and 7, and only news (3) has members. News has no owner but has
// the documents "welcome" and "goodbye". The title rows and selector choices come out sorted by
// title: board, news, staff.
ListsState Lists() {
  ListsState s;
  s.lists[3] = Fake::List(3, "news", nullptr, kListSubscribeByMail | kListOpen, "welcome", "goodbye");
  s.lists[5] = Fake::List(5, "staff", "boss", kListFromIsList | kListMembersOnly);
  s.lists[7] = Fake::List(7, "board", "chair", kListPersonalTo | kListDropFailedMembers);
  s.members[3] = {"ann@example.test", "bob@example.test"};
  return s;
}

// The title and members views in their selector, connected to the fake server and loaded.
struct Console {
  // The order matters: the stub is attached and connected before the views get the record, and
  // listChosen is wired before the first refresh. connected is true only when Connect returned 0.
  explicit Console(ListsState state) : server(std::move(state)), record(&ui) {
    // The stub is given the fake's link key and the "secret" password, so it can log on to the
    // fake server.
    ServerStub* stub = record.AttachStub(std::make_unique<ServerStub>(fake_admin::kLinkKey));
    connected = stub->Connect(server.address().c_str(), "secret") == 0;
    titles = new MailTitleView;
    members = new MailSubscribersView;
    titles->SetRecord(&record);
    members->SetRecord(&record);
    selector = std::make_unique<CTitleSelectorWnd>(titles, members);
    titles->SetSelector(selector.get());
    QObject::connect(selector.get(), &CTitleSelectorWnd::listChosen, members, &MailSubscribersView::ShowList);
    // Refreshing the titles also fills the selector's choice box. The members refresh runs with no
    // list chosen yet.
    titles->HandleCommand(CommandTarget::kRefresh);
    members->HandleCommand(CommandTarget::kRefresh);
  }
  ~Console() {
    // The selector goes first, while the link is still up; the record's link is closed before the
    // server is joined.
    selector.reset();
    record.Disconnect();
    server.Join();
  }
  // Joins the first columns cells of each row with '|', so a row compares as one string. Empty
  // cells leave bars side by side, as in "board|chair|0|0|0|0|0|1|0|1||".
  static QStringList Rows(const RecordListView& view, int columns) {
    QStringList rows;
    for (int r = 0; r < view.RowCount(); ++r) {
      QStringList cells;
      for (int c = 0; c < columns; ++c) cells << view.Cell(r, c);
      rows << cells.join('|');
    }
    return rows;
  }
  static void Select(RecordListView& view, const QStringList& labels) {
    // Clears first, so only the rows whose first cell is named end up selected. A label that no
    // row carries is ignored.
    view.clearSelection();
    for (int r = 0; r < view.RowCount(); ++r)
      if (labels.contains(view.Cell(r, 0))) view.SelectRow(r, true);
  }
  // The selector's choices as "text=token".
  QStringList Choices() const {
    QStringList choices;
    QComboBox* box = selector->ChoiceBox();
    for (int i = 0; i < box->count(); ++i) choices << box->itemText(i) + "=" + box->itemData(i).toString();
    return choices;
  }
  void Go(const QString& title) {
    // Picks by display text. If the title is not a choice, findText gives -1 and the box is left
    // with no current item before Go runs.
    selector->ChoiceBox()->setCurrentIndex(selector->ChoiceBox()->findText(title));
    selector->Go();
  }
  QStringList Held() {
    // Reads the titles straight from the server's state, not from the view, sorted so they line up
    // with the view's rows.
    return server.With([](ListsState& s) {
      QStringList titles;
      for (const auto& [token, list] : s.lists) titles << QString::fromLatin1(list->TITLE_TEXT);
      titles.sort();
      return titles;
    });
  }
  QStringList MembersHeld(int32_t token) {
    // operator[] makes an empty member set for an unknown token, so asking for a list with no
    // members gives an empty list.
    return server.With([token](ListsState& s) {
      QStringList members;
      for (const std::string& m : s.members[token]) members << QString::fromStdString(m);
      return members;
    });
  }
  std::vector<std::string> Requests() {
    // Copies the server's request log, one string per request such as "delete news".
    return server.With([](ListsState& s) { return s.requests; });
  }
  void ClearRequests() {
    // The 0 is only a value for With to return.
    server.With([](ListsState& s) {
      s.requests.clear();
      return 0;
    });
  }

  // Declared before record, so it already exists when the record is built with its address;
  // members are built in declaration order.
  ScriptedConsoleUi ui;
  // Built before record and left until the destructor joins it last.
  FakeListsServer server;
  ControlRecord record;
  bool connected = false;
  MailTitleView* titles;
  // Raw pointers to the views handed to the selector, which the unique_ptr below holds.
  MailSubscribersView* members;
  std::unique_ptr<CTitleSelectorWnd> selector;
};

// Presses OK after the setup has filled the dialog; the dialog's result.
template <class D>
DialogRunner::ExecHook Accept(std::function<void(D&)> setup) {
  // The result is set to Rejected before accept(), so the returned result is Accepted only if the
  // dialog's own accept let it through. A dialog whose validation refuses reports Rejected. With
  // no setup, the dialog is accepted as built.
  return [setup](QDialog& d) {
    if (setup) setup(*qobject_cast<D*>(&d));
    d.setResult(QDialog::Rejected);
    d.accept();
    return d.result();
  };
}

// Fills a list dialog: title, owner, posting class (radio id) and the boxes to tick (all others clear).
DialogRunner::ExecHook ListDialog(QString title, QString owner, int classId, std::vector<int> ticked) {
  // Every box in kBoxes is set one way or the other, so the dialog's default ticks never leak into
  // the outcome.
  return Accept<DialogAddList>([=](DialogAddList& d) {
    Find<QLineEdit>(&d, DialogAddList::kTitle)->setText(title);
    Find<QLineEdit>(&d, DialogAddList::kOwner)->setText(owner);
    Find<QRadioButton>(&d, classId)->setChecked(true);
    for (const DialogAddList::Box& box : DialogAddList::kBoxes) {
      const bool tick = std::find(ticked.begin(), ticked.end(), box.id) != ticked.end();
      Find<QCheckBox>(&d, box.id)->setChecked(tick);
    }
  });
}

// ---- lists --------------------------------------------------------------------------------------

TEST(MailingListsView, RefreshShowsTheListsAndFillsTheSelector) {
  // The rows are sorted by title. Each choice pairs the title with the list's token, and Titles()
  // keeps the same order.
  Console c(Lists());
  ASSERT_TRUE(c.connected);
  EXPECT_EQ(Console::Rows(*c.titles, 12),
            (QStringList{"board|chair|0|0|0|0|0|1|0|1||", "news||1|0|0|0|0|0|0|0|welcome|goodbye",
                         "staff|boss|0|0|0|1|0|0|0|0||"}));
  EXPECT_EQ(c.Choices(), (QStringList{"board=7", "news=3", "staff=5"}));
  EXPECT_EQ(c.titles->Titles(),
            (std::vector<std::pair<int32_t, QString>>{{7, "board"}, {3, "news"}, {5, "staff"}}));
  // No list chosen yet: the members view is empty and asked nothing.
  EXPECT_EQ(c.members->RowCount(), 0);
  EXPECT_EQ(c.members->Token(), -1);
  EXPECT_TRUE(c.ui.messages.empty());

  // Choosing news moves the selector to its lower mode and loads that list's members. Each member
  // row splits into local part | host.
  c.Go("news");
  EXPECT_EQ(c.selector->Mode(), CSelectorWnd::kLower);
  EXPECT_EQ(c.members->Token(), 3);
  EXPECT_EQ(Console::Rows(*c.members, 2), (QStringList{"ann|example.test", "bob|example.test"}));
  // Refresh goes to the list shown: the members.
  c.server.With([](ListsState& s) { return s.members[3].insert("cat@example.test"); });
  c.selector->HandleCommand(CommandTarget::kRefresh);
  EXPECT_EQ(c.members->RowCount(), 3);
}

TEST(MailingListsView, AddLowerCasesTheTitleAndRefusesADuplicateWithoutAsking) {
  // title is typed into the dialog, and refuse names one the server will refuse. rows is both the
  // view's first column and the server's titles afterwards.
  struct Case {
    const char* title;
    const char* refuse;
    QStringList rows;
    QStringList requests;
    QStringList messages;
  };
  const QStringList before{"board", "news", "staff"};
  // "Weekly" is sent lower-cased. "NEWS" clashes with news in another case and is stopped before
  // any request, with message 1453. A blank title does nothing and says nothing. "later" is sent,
  // refused by the server, and reported with the same 1453.
  const Case cases[] = {
      {"Weekly", nullptr, {"board", "news", "staff", "weekly"}, {"add weekly"}, {}},
      {"NEWS", nullptr, before, {}, {LoadStringOrUnknownQ(1453)}},
      {"  ", nullptr, before, {}, {}},
      {"later", "later", before, {"add later"}, {LoadStringOrUnknownQ(1453)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.title);
    Console c(Lists());
    if (k.refuse) c.server.With([&](ListsState& s) { return s.refuse.insert(k.refuse); });
    {
      // The hooks live only in this block, so they are gone before the checks.
      DialogRunner::ScopedHooks hooks(ListDialog(k.title, "", DialogAddList::kOpen, {}), nullptr);
      c.titles->HandleCommand(CommandTarget::kAdd);
    }
    EXPECT_EQ(Console::Rows(*c.titles, 1), k.rows);
    QStringList requests;
    for (const std::string& r : c.Requests()) requests << QString::fromStdString(r);
    EXPECT_EQ(requests, k.requests);
    EXPECT_EQ(Texts(c.ui.messages), k.messages);
    EXPECT_EQ(c.Held(), k.rows);
    // The selector gains a choice exactly when a row is added.
    EXPECT_EQ(c.Choices().size(), k.rows.size());
  }
}

// The fake hands out token 100 for the new list. The title "Owners" and owner "Chief" are stored
// lower-cased.
TEST(MailingListsView, AddSendsTheDialogsSettingsAndTheNewTokenReachesTheSelector) {
  Console c(Lists());
  {
    // The three ticked ids yield the three flags checked below, and owner-only gives the closed
    // posting class.
    DialogRunner::ScopedHooks hooks(
        ListDialog("Owners", "Chief", DialogAddList::kOwnerOnly, {DialogAddList::kQuitBox, 1211, 1208}),
        nullptr);
    c.titles->HandleCommand(CommandTarget::kAdd);
  }
  ASSERT_TRUE(c.ui.messages.empty());
  const auto held = c.server.With([](ListsState& s) { return s.lists.at(100); });
  EXPECT_STREQ(held->TITLE_TEXT, "owners");
  EXPECT_STREQ(held->TITLE_PASS, "chief");
  EXPECT_EQ(held->TITLE_FLAG, kListUnsubscribeByMail | kListFromIsList | kListPersonalTo);
  EXPECT_EQ(held->PostingClass(), kClassClosed);
  EXPECT_TRUE(c.Choices().contains("owners=100"));
  // After the add, the new list's row is selected, and the flag column after kFirstFlag shows "1".
  const int row = c.titles->FirstSelectedRow();
  EXPECT_EQ(c.titles->Cell(row, 0), "owners");
  EXPECT_EQ(c.titles->Cell(row, 1), "chief");
  EXPECT_EQ(c.titles->Cell(row, MailTitleView::kFirstFlag + 1), "1");
}

TEST(MailingListsView, ListDialogNeedsAnOwnerWhenOnlyTheOwnerPostsAndFollowsItsBoxes) {
  struct Case {
    int classId;
    const char* owner;
    bool accepted;
  };
  // Owner-only with an empty or all-space owner is refused with message 1515. Open and
  // members-only lists accept an empty owner.
  const Case cases[] = {
      {DialogAddList::kOwnerOnly, "", false},    {DialogAddList::kOwnerOnly, "   ", false},
      {DialogAddList::kOwnerOnly, "boss", true}, {DialogAddList::kOpen, "", true},
      {DialogAddList::kMembersOnly, "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.owner);
    ScriptedConsoleUi ui;
    DialogAddList d(&ui);
    Find<QLineEdit>(&d, DialogAddList::kTitle)->setText("list");
    Find<QLineEdit>(&d, DialogAddList::kOwner)->setText(k.owner);
    Find<QRadioButton>(&d, k.classId)->setChecked(true);
    // As in Accept, Rejected is preset so that the result shows whether the dialog's validation
    // let accept() through.
    d.setResult(QDialog::Rejected);
    d.accept();
    EXPECT_EQ(d.result() == QDialog::Accepted, k.accepted);
    EXPECT_EQ(Texts(ui.messages), k.accepted ? QStringList{} : QStringList{LoadStringOrUnknownQ(1515)});
  }
  // A new dialog: subscribe and quit ticked, an open list; each document edit follows its box.
  DialogAddList d(nullptr);
  EXPECT_EQ(d.Flags(), kListSubscribeByMail | kListUnsubscribeByMail);
  EXPECT_EQ(d.PostingClass(), kClassOpen);
  EXPECT_TRUE(Find<QLabel>(&d, DialogAddList::kTitleLabel)->font().bold());
  auto* subscribeDoc = Find<QLineEdit>(&d, DialogAddList::kSubscribeDoc);
  auto* quitDoc = Find<QLineEdit>(&d, DialogAddList::kUnsubscribeDoc);
  EXPECT_TRUE(subscribeDoc->isEnabled());
  // Each click toggles a box. Only the document edit of that box follows it; the other edit keeps
  // its state.
  Find<QCheckBox>(&d, DialogAddList::kSubscribeBox)->click();
  EXPECT_FALSE(subscribeDoc->isEnabled());
  EXPECT_TRUE(quitDoc->isEnabled());
  Find<QCheckBox>(&d, DialogAddList::kQuitBox)->click();
  EXPECT_FALSE(quitDoc->isEnabled());
  Find<QCheckBox>(&d, DialogAddList::kSubscribeBox)->click();
  EXPECT_TRUE(subscribeDoc->isEnabled());
}

TEST(MailingListsView, PropertiesUpdateTheListAndARefusalKeepsTheRow) {
  // The same edit is tried once taken and once refused by the server.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "taken");
    Console c(Lists());
    // The refuse entry names the list's title, so the properties update for staff fails.
    if (refused) c.server.With([](ListsState& s) { return s.refuse.insert("staff"); });
    Console::Select(*c.titles, {"staff"});
    QString shownTitle;
    int shownClass = -1;
    {
      DialogRunner::ScopedHooks hooks(Accept<DialogAddList>([&](DialogAddList& d) {
                                        // The dialog opens with the list's current title and its
                                        // members-only class.
                                        shownTitle = d.Title();
                                        shownClass = d.PostingClass();
                                        // The title is not taken back: renaming is its own command.
                                        Find<QLineEdit>(&d, DialogAddList::kTitle)->setText("ignored");
                                        Find<QLineEdit>(&d, DialogAddList::kOwner)->setText("Deputy");
                                        Find<QLineEdit>(&d, DialogAddList::kSubscribeDoc)->setText("Hello");
                                        Find<QRadioButton>(&d, DialogAddList::kOpen)->setChecked(true);
                                      }),
                                      nullptr);
      c.titles->HandleCommand(CommandTarget::kProperties);
    }
    EXPECT_EQ(shownTitle, "staff");
    EXPECT_EQ(shownClass, kClassMembersOnly);
    const auto held = c.server.With([](ListsState& s) { return s.lists.at(5); });
    // A refusal shows message 1492 and leaves both the row and the record behind it as they were.
    // RecordAt(2) is staff, the third row in title order.
    if (refused) {
      EXPECT_EQ(Texts(c.ui.messages), QStringList{LoadStringOrUnknownQ(1492)});
      EXPECT_EQ(Console::Rows(*c.titles, 12).last(), "staff|boss|0|0|0|1|0|0|0|0||");
      EXPECT_STREQ(static_cast<MailingListItem*>(c.titles->RecordAt(2))->TITLE_PASS, "boss");
    } else {
      EXPECT_TRUE(c.ui.messages.empty());
      EXPECT_STREQ(held->TITLE_TEXT, "staff");
      EXPECT_STREQ(held->TITLE_PASS, "deputy");
      // Owner and subscribe document are stored lower-cased, like titles.
      EXPECT_STREQ(held->SUB_DOCU, "hello");
      // The boxes keep the list's own flags; the posting class is now open.
      EXPECT_EQ(held->TITLE_FLAG, kListFromIsList | kListOpen);
      EXPECT_EQ(Console::Rows(*c.titles, 12).last(), "staff|deputy|0|0|0|1|0|0|0|0|hello|");
    }
  }
}

TEST(MailingListsView, RenameSendsOnlyARealChange) {
  struct Case {
    const char* typed;
    const char* refuse;
    QStringList rows;
    QStringList requests;
    QStringList messages;
  };
  const QStringList before{"board", "news", "staff"};
  // "Daily" is sent lower-cased. "NEWS" only changes letter case and an empty entry means nothing,
  // so neither sends anything. Renaming to "staff", which already exists, is sent and refused with
  // 1459. A server refusal of news itself gives the same 1459.
  const Case cases[] = {
      {"Daily", nullptr, {"board", "daily", "staff"}, {"rename news daily"}, {}},
      {"NEWS", nullptr, before, {}, {}},
      {"", nullptr, before, {}, {}},
      {"staff", nullptr, before, {"rename news staff"}, {LoadStringOrUnknownQ(1459)}},
      {"other", "news", before, {"rename news other"}, {LoadStringOrUnknownQ(1459)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.typed);
    Console c(Lists());
    if (k.refuse) c.server.With([&](ListsState& s) { return s.refuse.insert(k.refuse); });
    Console::Select(*c.titles, {"news"});
    QString offered;
    {
      DialogRunner::ScopedHooks hooks(Accept<DlgAskListTitle>([&](DlgAskListTitle& d) {
                                        // The rename dialog offers the selected list's current
                                        // title.
                                        offered = d.Title();
                                        Find<QLineEdit>(&d, DlgAskListTitle::kTitle)->setText(k.typed);
                                      }),
                                      nullptr);
      c.titles->HandleCommand(MailTitleView::kRename);
    }
    EXPECT_EQ(offered, "news");
    EXPECT_EQ(Console::Rows(*c.titles, 1), k.rows);
    EXPECT_EQ(c.Held(), k.rows);
    QStringList requests;
    for (const std::string& r : c.Requests()) requests << QString::fromStdString(r);
    EXPECT_EQ(requests, k.requests);
    EXPECT_EQ(Texts(c.ui.messages), k.messages);
    // The selector names the list as the server does.
    EXPECT_TRUE(c.Choices().contains(k.rows[1] + "=3"));
  }
}

TEST(MailingListsView, ARefusedDeleteInTheMiddleKeepsItsRowAndChoice) {
  Console c(Lists());
  // Only the middle one of the three selected lists will be refused.
  c.server.With([](ListsState& s) { return s.refuse.insert("news"); });
  Console::Select(*c.titles, {"board", "news", "staff"});
  c.titles->HandleCommand(CommandTarget::kDelete);
  // The refusal does not stop the loop: board and staff are deleted after and around it, and only
  // news stays, in the rows, on the server and among the choices. The messages come in the order
  // 1468 then 1467.
  EXPECT_EQ(Console::Rows(*c.titles, 1), QStringList{"news"});
  EXPECT_EQ(c.Held(), QStringList{"news"});
  EXPECT_EQ(c.Choices(), QStringList{"news=3"});
  EXPECT_EQ(Texts(c.ui.messages), (QStringList{LoadStringOrUnknownQ(1468), LoadStringOrUnknownQ(1467)}));
  EXPECT_EQ(c.Requests(), (std::vector<std::string>{"delete board", "delete news", "delete staff"}));
}

TEST(MailingListsView, ADroppedLinkEndsTheDeleteLoop) {
  Console c(Lists());
  // drop makes the server cut the link at news instead of answering.
  c.server.With([](ListsState& s) { return s.drop.insert("news"); });
  Console::Select(*c.titles, {"board", "news", "staff"});
  c.titles->HandleCommand(CommandTarget::kDelete);
  // After the drop, staff is never requested and keeps its row, and news keeps its row too. The
  // last message is 1467.
  EXPECT_EQ(Console::Rows(*c.titles, 1), (QStringList{"news", "staff"}));
  EXPECT_EQ(c.Requests(), (std::vector<std::string>{"delete board", "delete news"}));
  EXPECT_EQ(Texts(c.ui.messages).last(), LoadStringOrUnknownQ(1467));
}

TEST(MailingListsView, PostWritesToTheAddressOfTheListsPostingClass) {
  struct Case {
    const char* owner;
    int32_t flags;
    const char* domain;
    QStringList messages;
    QStringList opened;
  };
  const QString notice = LoadStringOrUnknownQ(1522);
  // An open list, or any list without an owner, gets a mail to talk@ the domain. Class 0 with an
  // owner goes to the owner's address. No owner with class 0, and members-only, also show the
  // notice. With no domain set, nothing is opened and nothing is said.
  const Case cases[] = {
      {nullptr, kListOpen, "example.test", {}, {"mailto:talk@example.test"}},
      {nullptr, 0, "example.test", {notice}, {"mailto:talk@example.test"}},
      {"boss", kListOpen, "example.test", {}, {"mailto:talk@example.test"}},
      {"boss", kListMembersOnly, "example.test", {notice}, {"mailto:talk@example.test"}},
      {"boss", 0, "example.test", {}, {"mailto:boss@example.test"}},
      {nullptr, kListOpen, nullptr, {}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.owner ? k.owner : "-") + " " + std::to_string(k.flags));
    ListsState s;
    s.lists[1] = Fake::List(1, "talk", k.owner, k.flags);
    Console c(std::move(s));
    auto settings = std::make_unique<ConsoleSettings>();
    // The settings hold the domain as a C string, hence strdup.
    if (k.domain) settings->DomainName = strdup(k.domain);
    c.record.ReplaceSettings(std::move(settings));
    Console::Select(*c.titles, {"talk"});
    c.titles->HandleCommand(MailTitleView::kPost);
    EXPECT_EQ(Texts(c.ui.messages), k.messages);
    // When the notice shows, it carries caption 1495 and the information icon.
    if (!k.messages.isEmpty()) {
      EXPECT_EQ(c.ui.messages[0].caption, LoadStringOrUnknownQ(1495));
      EXPECT_EQ(c.ui.messages[0].icon, QMessageBox::Information);
    }
    QStringList opened;
    for (const QUrl& url : c.ui.opened) opened << url.toString();
    EXPECT_EQ(opened, k.opened);
  }
}

// ---- members ------------------------------------------------------------------------------------

TEST(MailingListMembersView, AddHonoursTheServersAnswerAndTheDialogChecksTheAddress) {
  struct Case {
    const char* typed;
    QStringList rows;
    QStringList messages;
  };
  const QStringList before{"ann|example.test", "bob|example.test"};
  // The typed address is lower-cased on add. An existing member and a server-refused address both
  // show 1450 and add no row. The dialog itself refuses an empty entry with 1480, and text without
  // a local part or without '@' with 1481.
  const Case cases[] = {
      {"Cat@Example.TEST", {"ann|example.test", "bob|example.test", "cat|example.test"}, {}},
      {"bob@example.test", before, {LoadStringOrUnknownQ(1450)}},
      {"barred@example.test", before, {LoadStringOrUnknownQ(1450)}},
      {"", before, {LoadStringOrUnknownQ(1480)}},
      {"no address", before, {LoadStringOrUnknownQ(1481)}},
      {"@example.test", before, {LoadStringOrUnknownQ(1481)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.typed);
    Console c(Lists());
    c.server.With([](ListsState& s) { return s.refuse.insert("barred@example.test"); });
    c.Go("news");
    {
      DialogRunner::ScopedHooks hooks(Accept<DlgAskSubscriber>([&](DlgAskSubscriber& d) {
                                        Find<QLineEdit>(&d, DlgAskSubscriber::kAddress)->setText(k.typed);
                                      }),
                                      nullptr);
      c.members->HandleCommand(CommandTarget::kAdd);
    }
    EXPECT_EQ(Console::Rows(*c.members, 2), k.rows);
    EXPECT_EQ(Texts(c.ui.messages), k.messages);
    QStringList held;
    // Turns each expected row back into an address by putting '@' in place of the bar, to compare
    // with the server's members.
    for (const QString& row : k.rows) held << QString(row).replace('|', '@');
    EXPECT_EQ(c.MembersHeld(3), held);
  }
}

TEST(MailingListMembersView, ARefusedMemberDeleteKeepsItsRow) {
  ListsState s = Lists();
  s.members[3].insert("cat@example.test");
  // The server will refuse only bob's removal.
  s.refuse.insert("bob@example.test");
  Console c(std::move(s));
  c.Go("news");
  Console::Select(*c.members, {"ann", "bob", "cat"});
  c.members->HandleCommand(CommandTarget::kDelete);
  // ann and cat are removed and bob stays. The messages come in the order 1468 then 1469.
  EXPECT_EQ(Console::Rows(*c.members, 2), QStringList{"bob|example.test"});
  EXPECT_EQ(c.MembersHeld(3), QStringList{"bob@example.test"});
  EXPECT_EQ(Texts(c.ui.messages), (QStringList{LoadStringOrUnknownQ(1468), LoadStringOrUnknownQ(1469)}));
}

TEST(MailingListMembersView, ImportLineTable) {
  struct Case {
    const char* line;
    int kind;
    const char* member;
  };
  const std::string longLocal(70, 'x');
  const std::string longLine = longLocal + "@example.test";
  // Angle brackets are stripped. A bare name gets host localhost. Leading spaces are skipped, case
  // is lowered and only the first word counts, so "jo@exa mple.test" gives jo@exa. A bracketed
  // address literal and a trailing \r are kept and dropped respectively. A leading tab, an empty
  // or unclosed bracket, a route, a comma list and a 70-character local part are all bad.
  const Case cases[] = {
      {"<ann@example.test>", MailSubscribersView::kAddressLine, "ann@example.test"},
      {"ann@example.test", MailSubscribersView::kAddressLine, "ann@example.test"},
      {"carl", MailSubscribersView::kAddressLine, "carl@localhost"},
      {"   Dora@Example.Test second word", MailSubscribersView::kAddressLine, "dora@example.test"},
      {"eve@[10.0.0.1]", MailSubscribersView::kAddressLine, "eve@[10.0.0.1]"},
      {"fay@example.test\r", MailSubscribersView::kAddressLine, "fay@example.test"},
      {"", MailSubscribersView::kBlankLine, ""},
      {"    \r", MailSubscribersView::kBlankLine, ""},
      {"@example.test", MailSubscribersView::kBadLine, ""},
      {"<>", MailSubscribersView::kBadLine, ""},
      {"<@relay.test:gus@example.test>", MailSubscribersView::kBadLine, ""},
      {"<hal@example.test", MailSubscribersView::kBadLine, ""},
      {"\tivy@example.test", MailSubscribersView::kBadLine, ""},
      {"jo@exa mple.test", MailSubscribersView::kAddressLine, "jo@exa"},
      {"kim@example.test,lee@example.test", MailSubscribersView::kBadLine, ""},
      {longLine.c_str(), MailSubscribersView::kBadLine, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    std::string local, host;
    EXPECT_EQ(MailSubscribersView::ParseImportLine(k.line, local, host), k.kind);
    // A line that yields no local part is compared as an empty member, whatever host it leaves.
    EXPECT_EQ(local.empty() ? std::string() : local + "@" + host, k.member);
  }
}

TEST(MailingListMembersView, ImportReportsEveryLineItCouldNotTakeByNumber) {
  QTemporaryDir dir;
  const QString path = dir.filePath("members.txt");
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        "<cat@example.test>\n"      // 1
        "dan@example.test\r\n"      // 2
        "eve\n"                     // 3
        "\n"                        // 4: nothing to take
        "@example.test\n"           // 5: no local part
        "fay@example.test extra\n"  // 6
        "ann@example.test\n"        // 7: already a member
        "<>\n"                      // 8
        "barred@example.test");     // 9: refused, no final line end
  }
  Console c(Lists());
  c.server.With([](ListsState& s) { return s.refuse.insert("barred@example.test"); });
  c.Go("news");
  QStringList progress;
  {
    DialogRunner::ScopedHooks hooks(
        [&](QDialog& d) {
          auto* dialog = qobject_cast<DlgImportEmail*>(&d);
          // Before an import, the progress label shows the "user@address" placeholder, and after
          // one it shows the last address handled.
          EXPECT_EQ(dialog->Progress(), "user@address");
          dialog->SetPath(path);
          Find<QPushButton>(dialog, DlgImportEmail::kImport)->click();
          progress << dialog->Progress();
          // The dialog stays open after an import: Close ends it.
          EXPECT_FALSE(d.result() == QDialog::Accepted);
          // The button with id 1 closes the dialog; the import button alone leaves it open.
          Find<QPushButton>(dialog, 1)->click();
          return d.result();
        },
        nullptr);
    c.members->HandleCommand(MailSubscribersView::kImport);
  }
  // The refused last line is what the progress label shows when the import ends.
  EXPECT_EQ(progress, QStringList{"barred@example.test"});
  EXPECT_EQ(c.MembersHeld(3), (QStringList{"ann@example.test", "bob@example.test", "cat@example.test",
                                           "dan@example.test", "eve@localhost", "fay@example.test"}));
  EXPECT_EQ(c.members->RowCount(), 6);
  ASSERT_EQ(c.ui.messages.size(), 1u);
  const QString report = c.ui.messages[0].text;
  for (const char* line : {"line 5:", "line 7:", "line 8:", "line 9:"})
    EXPECT_TRUE(report.contains(line)) << line;
  for (const char* line : {"line 1:", "line 2:", "line 3:", "line 4:", "line 6:"})
    EXPECT_FALSE(report.contains(line)) << line;
  EXPECT_TRUE(report.contains("barred@example.test"));
}

TEST(MailingListMembersView, ImportOfAMissingFileSaysSo) {
  Console c(Lists());
  c.Go("news");
  // Importing a file that does not exist gives one message starting with text 1498 and leaves the
  // two rows alone.
  c.members->ImportFile("/nonexistent/members.txt", nullptr);
  ASSERT_EQ(c.ui.messages.size(), 1u);
  EXPECT_TRUE(c.ui.messages[0].text.startsWith(LoadStringOrUnknownQ(1498)));
  EXPECT_EQ(c.members->RowCount(), 2);
}

// The export writes one address per line, each ending in '\n', in the order the server holds them.
// Importing that file back gives the same set.
TEST(MailingListMembersView, ExportWritesEveryMemberAndReadsBackTheSame) {
  QTemporaryDir dir;
  ListsState s = Lists();
  s.members[3].insert("eve@localhost");
  Console c(std::move(s));
  c.Go("news");
  const QString path = dir.filePath("mailing.txt");
  {
    // The second hook stands in for the file-name prompt and returns the temporary path.
    DialogRunner::ScopedHooks hooks(nullptr, [&](const QString&) { return path; });
    c.members->HandleCommand(MailSubscribersView::kExport);
  }
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("ann@example.test\nbob@example.test\neve@localhost\n"));
  file.close();

  // The export imported into an empty list gives the same members.
  c.Go("staff");
  EXPECT_EQ(c.members->RowCount(), 0);
  const QString emptyPath = dir.filePath("empty.txt");
  EXPECT_TRUE(c.members->ExportFile(emptyPath));
  EXPECT_EQ(QFileInfo(emptyPath).size(), 0);
  // Importing into staff sends each address to list 5. Nothing is refused, so no message is shown.
  c.members->ImportFile(path, nullptr);
  EXPECT_EQ(c.MembersHeld(5), (QStringList{"ann@example.test", "bob@example.test", "eve@localhost"}));
  EXPECT_TRUE(c.ui.messages.empty());

  // A file that cannot be created is reported.
  EXPECT_FALSE(c.members->ExportFile(dir.filePath("missing/folder/mailing.txt")));
  ASSERT_EQ(c.ui.messages.size(), 1u);
  EXPECT_TRUE(c.ui.messages[0].text.contains("missing/folder/mailing.txt"));
}

TEST(MailingListMembersView, WithoutAChosenListOrAConnectionNothingIsAskedOrSent) {
  Console c(Lists());
  int dialogs = 0;
  // Both hooks count any dialog or file prompt, so the test can prove that none was opened.
  DialogRunner::ScopedHooks hooks(
      [&](QDialog& d) {
        ++dialogs;
        d.accept();
        return d.result();
      },
      [&](const QString&) {
        ++dialogs;
        return QString();
      });
  // No list chosen: no member dialog, import and export are off.
  c.members->HandleCommand(CommandTarget::kAdd);
  EXPECT_FALSE(c.members->IsCommandEnabled(MailSubscribersView::kImport));
  EXPECT_FALSE(c.members->IsCommandEnabled(MailSubscribersView::kExport));
  EXPECT_EQ(dialogs, 0);

  c.Go("news");
  ASSERT_EQ(c.members->RowCount(), 2);
  // The requests made while loading are cleared, so the final check sees only what came after the
  // disconnect.
  c.ClearRequests();
  c.record.Disconnect();
  // Once disconnected, each command id, including those of the other view, is tried on both views.
  // None may open a dialog, show a message, open a URL or send a request, and a refresh empties
  // each view.
  for (RecordListView* view :
       {static_cast<RecordListView*>(c.titles), static_cast<RecordListView*>(c.members)}) {
    for (int command : {int(CommandTarget::kAdd), int(MailTitleView::kRename), int(MailTitleView::kPost),
                        int(MailSubscribersView::kImport), int(MailSubscribersView::kExport)})
      view->HandleCommand(command);
    view->HandleCommand(CommandTarget::kRefresh);
    EXPECT_EQ(view->RowCount(), 0);
  }
  EXPECT_EQ(dialogs, 0);
  EXPECT_TRUE(c.ui.messages.empty());
  EXPECT_TRUE(c.ui.opened.empty());
  EXPECT_TRUE(c.Requests().empty());
}

// ---- the mailboxes pane -------------------------------------------------------------------------

TEST(MailboxesAddToMailingLists, ChosenListsGetEverySelectedMailboxAndRefusalsAreReported) {
  // bob is refused by the server wherever he is added; ann is not.
  ListsState s = Lists();
  s.refuse.insert("bob@example.test");
  FakeListsServer server(std::move(s));
  ScriptedConsoleUi ui;
  {
    // The record lives in this block, so it is destroyed before the server is joined below.
    ControlRecord record(&ui);
    ServerStub* stub = record.AttachStub(std::make_unique<ServerStub>(fake_admin::kLinkKey));
    ASSERT_EQ(stub->Connect(server.address().c_str(), "secret"), 0);
    auto settings = std::make_unique<ConsoleSettings>();
    settings->DomainName = strdup("example.test");
    record.ReplaceSettings(std::move(settings));
    CMainView pane;
    FuncPanel panel(&pane, &record);
    panel.Fill();
    auto* mailboxes = qobject_cast<MainUserListView*>(panel.Node(1500)->View());
    ASSERT_NE(mailboxes, nullptr);
    GenericDatabaseItemArray users;
    for (const char* name : {"ann", "bob", "cat"}) {
      auto* u = new UserItem();
      u->user = strdup(name);
      users.Append(u);
    }
    mailboxes->ShowRecords(users);
    // ann and bob are selected and cat is not, so cat is never sent.
    Console::Select(*mailboxes, {"ann", "bob"});
    EXPECT_TRUE(mailboxes->IsCommandEnabled(MainUserListView::kAddToLists));
    QStringList offered;
    {
      DialogRunner::ScopedHooks hooks(
          [&](QDialog& d) {
            // The dialog offers all three list titles. Every one except news is chosen.
            auto* list = Find<QListWidget>(&d, DialogAddToList::kTitles);
            for (int i = 0; i < list->count(); ++i) {
              offered << list->item(i)->text();
              if (list->item(i)->text() != "news") list->item(i)->setSelected(true);
            }
            d.accept();
            return d.result();
          },
          nullptr);
      mailboxes->HandleCommand(MainUserListView::kAddToLists);
    }
    EXPECT_EQ(offered, (QStringList{"board", "news", "staff"}));
    auto held = [&](int32_t token) {
      return server.With([token](ListsState& st) {
        QStringList m;
        for (const std::string& x : st.members[token]) m << QString::fromStdString(x);
        return m;
      });
    };
    // ann joins board and staff. News is not chosen and keeps its ann and bob.
    EXPECT_EQ(held(7), QStringList{"ann@example.test"});
    EXPECT_EQ(held(5), QStringList{"ann@example.test"});
    EXPECT_EQ(held(3), (QStringList{"ann@example.test", "bob@example.test"}));
    // bob's two refusals are named; the mailboxes pane is shown again.
    ASSERT_EQ(ui.messages.size(), 1u);
    // One message starts with text 1450 and names each refused pair as "address -> title". Pairs
    // that were taken, such as ann's, are not listed.
    EXPECT_TRUE(ui.messages[0].text.startsWith(LoadStringOrUnknownQ(1450)));
    EXPECT_TRUE(ui.messages[0].text.contains("bob@example.test -> board"));
    EXPECT_TRUE(ui.messages[0].text.contains("bob@example.test -> staff"));
    EXPECT_FALSE(ui.messages[0].text.contains("ann@"));
    // After the command, the pane shows the mailboxes view again.
    EXPECT_EQ(pane.Active(), mailboxes);
    record.Disconnect();
  }
  server.Join();
}

}  // namespace
