// The header rules dialog: where an added rule goes, move up and down, delete, what Save & Close sends
// (nothing without a change), and the rule test's match positions in the pasted message.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTreeWidget>

#include "Brondel/sheets/DialogHeaderRules.h"
#include "Brondel/sheets/HeaderRuleTest.h"
#include "Brondel/sheets/SettingsCommands.h"
#include "brondel/SheetFixtures.h"

namespace {

using namespace sheets_test;

// Three rules whose fields are 0, 1 and 3 and whose patterns all differ, so Patterns shows where
// each row went; the row with field 3 shows "SUBJECT" in column 0.
std::vector<AdminHeaderRule> ThreeRules() { return {{0, u"first"}, {1, u"second"}, {3, u"third"}}; }

// Column 1 of each top-level row, top to bottom, holds the rule's pattern; column 0 holds the
// field's name.
QStringList Patterns(const DialogHeaderRules& d) {
  QStringList out;
  for (int i = 0; i < d.Rows()->topLevelItemCount(); ++i) out << d.Rows()->topLevelItem(i)->text(1);
  return out;
}

// Answers the rule editor with a rule.
ScopedModalHook::DialogHook EditorAnswer(uint8_t field, const char16_t* pattern) {
  // Every rule editor opened while the returned hook is installed gets the same answer: the
  // field's index in the combo box, the pattern in the edit, then accept, with Accepted as the
  // modal result.
  return DialogScript().On<DlgEditRegularExpRule>([field, pattern](DlgEditRegularExpRule& e) {
    e.findChild<QComboBox*>(QStringLiteral("1295"))->setCurrentIndex(field);
    e.findChild<QLineEdit*>(QStringLiteral("1117"))->setText(QString::fromStdU16String(pattern));
    e.accept();
    return int(QDialog::Accepted);
  });
}

TEST(DialogHeaderRulesTest, AddEditMoveDeleteAndSave) {
  ScriptedConsoleUi ui;
  DialogHeaderRules d(ui, ThreeRules());
  EXPECT_EQ(d.Rows()->topLevelItem(2)->text(0), QStringLiteral("SUBJECT"));
  {
    // Both adds below get field 2 and "new"; Add inserts before the selected row and then selects
    // the added one.
    ScopedModalHook hook(EditorAnswer(2, u"new"));
    d.SelectRow(2);
    d.RunCommand(DialogHeaderRules::kAdd);  // before the selected third row
    EXPECT_EQ(Patterns(d), (QStringList{"first", "second", "new", "third"}));
    EXPECT_EQ(d.SelectedRow(), 2);
    d.Rows()->clearSelection();
    d.RunCommand(DialogHeaderRules::kAdd);  // no selection: at the end
    EXPECT_EQ(Patterns(d).last(), QStringLiteral("new"));
  }
  {
    ScopedModalHook hook(EditorAnswer(4, u"edited"));
    d.SelectRow(0);
    d.RunCommand(DialogHeaderRules::kEdit);
    // Field 4 shows as "ALL", and the row's pattern is now "edited", which the checks further down
    // rely on.
    EXPECT_EQ(d.Rows()->topLevelItem(0)->text(0), QStringLiteral("ALL"));
  }
  // Trace: rows are edited, second, new, third, new; moving row 0 down gives second, edited, new,
  // third, new with the moved row still selected; moving row 3 up gives second, edited, third,
  // new, new; deleting row 4 drops the last "new".
  d.SelectRow(0);
  d.RunCommand(DialogHeaderRules::kMoveDown);
  EXPECT_EQ(d.SelectedRow(), 1);
  d.SelectRow(3);
  d.RunCommand(DialogHeaderRules::kMoveUp);
  d.SelectRow(4);
  d.RunCommand(DialogHeaderRules::kDelete);
  EXPECT_EQ(Patterns(d), (QStringList{"second", "edited", "third", "new"}));
  d.RunCommand(DialogHeaderRules::kSaveClose);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  // Output carries each row's field and pattern in row order, so the added rule keeps field 2 and
  // the edited one field 4.
  const std::vector<AdminHeaderRule> want = {{1, u"second"}, {4, u"edited"}, {3, u"third"}, {2, u"new"}};
  EXPECT_EQ(d.Output().size(), want.size());
  // Bounded by both sizes so that a wrong count, already reported above, does not index past the
  // end of Output.
  for (size_t i = 0; i < want.size() && i < d.Output().size(); ++i) {
    EXPECT_EQ(d.Output()[i].field, want[i].field) << i;
    EXPECT_EQ(d.Output()[i].pattern, want[i].pattern) << i;
  }
}

// Moving the first row up, moving the last row down, and Delete or Test with no row selected all
// leave the list unmodified and show no message.
TEST(DialogHeaderRulesTest, MovesAtTheEndsChangeNothing) {
  ScriptedConsoleUi ui;
  DialogHeaderRules d(ui, ThreeRules());
  d.SelectRow(0);
  d.RunCommand(DialogHeaderRules::kMoveUp);
  d.SelectRow(2);
  d.RunCommand(DialogHeaderRules::kMoveDown);
  d.Rows()->clearSelection();
  d.RunCommand(DialogHeaderRules::kDelete);
  d.RunCommand(DialogHeaderRules::kTest);
  EXPECT_FALSE(d.Modified());
  EXPECT_TRUE(ui.messages.empty());
  // Save & Close without a change closes as cancelled.
  d.RunCommand(DialogHeaderRules::kSaveClose);
  // Unlike the Accepted result after real edits in the test above.
  EXPECT_EQ(d.result(), QDialog::Rejected);
}

// Each case edits the dialog as the settings sheet shows it, then compares the codes the fake
// server received, in order; only the case that empties the list reaches the 115 handler.
TEST(DialogHeaderRulesTest, SavingThroughTheConnectionRecord) {
  const struct {
    const char* name;
    std::function<void(DialogHeaderRules&)> edit;
    std::vector<uint16_t> codes;
    size_t sent;  // rules sent
  } cases[] = {
      {"unchanged",
       [](DialogHeaderRules& d) { d.RunCommand(DialogHeaderRules::kSaveClose); },
       {114, fake_admin::kEndSession},
       0},
      {"every row deleted",
       [](DialogHeaderRules& d) {
         while (d.Rows()->topLevelItemCount() > 0) {
           d.SelectRow(0);
           d.RunCommand(DialogHeaderRules::kDelete);
         }
         d.RunCommand(DialogHeaderRules::kSaveClose);
       },
       {114, 115, fake_admin::kEndSession},
       0},
      {"one moved",
       [](DialogHeaderRules& d) {
         d.SelectRow(1);
         d.RunCommand(DialogHeaderRules::kMoveUp);
         d.RunCommand(DialogHeaderRules::kCancelClose);
       },
       {114, fake_admin::kEndSession},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> got;
    bool sent = false;
    fake_admin::FakeAdminServer server(
        {{114,
          [](RawConnection& peer) {
            // The reply to 114 holds a count of two, then two field-and-pattern pairs: field 0
            // with "a" and field 3 with "b".
            return peer.Send(fake_admin::Cat(
                {fake_admin::U32(2), {0}, fake_admin::Wide(u"a"), {3}, fake_admin::Wide(u"b")}));
          }},
         {115, [&](RawConnection& peer) {
            // These four bytes are checked below to be a zero count: an emptied list is still sent
            // as a change.
            got = peer.Read(4);
            sent = true;
            return peer.SendU16(0);
          }}});
    ScriptedConsoleUi ui;
    ControlRecord record(&ui);
    ServerStub* stub = record.AttachStub(std::make_unique<ServerStub>(fake_admin::kLinkKey));
    ASSERT_EQ(stub->Connect(server.address().c_str(), "secret"), 0);
    ASSERT_FALSE(record.LoadHeaderRules());
    // The DialogHeaderRules the sheet shows modally runs the case's edit, and its result after the
    // edit becomes the modal result.
    ScopedModalHook hook(DialogScript().On<DialogHeaderRules>([&](DialogHeaderRules& d) {
      c.edit(d);
      return d.result();
    }));
    // True in all three cases, including the cancelled move and the unchanged Save & Close.
    ASSERT_TRUE(RunSettingsSheet(1422, record, ui, nullptr, QString()));
    // Disconnecting before Join lets kEndSession end the list of codes the fake saw.
    record.Disconnect();
    EXPECT_EQ(server.Join(), c.codes);
    if (sent) {
      EXPECT_EQ(got, fake_admin::U32(0));
    }
    EXPECT_TRUE(ui.messages.empty());
  }
}

TEST(HeaderRuleTestTest, MatchPositionsInThePastedText) {
  const QString message = QStringLiteral(
      "From: Jörg Spammer <joerg@spam.example>\n"
      "To: victim@example.test\n"
      "Subject:   Cheap VIAGRA here\n"
      "\n"
      "Body mentioning viagra.\n");
  const struct {
    uint8_t field;
    const char16_t* pattern;
    bool matched;
    const char* selected;  // the text the selection spans
  } cases[] = {
      {3, u"viagra", true, "VIAGRA"},                // without regard to case, in the Subject only
      {3, u"^cheap", true, "Cheap"},                 // blanks after the colon are not part of the value
      {0, u"spam\\.example", true, "spam.example"},  // after a character above 255
      {0, u"J.rg", true, "Jörg"},
      {1, u"victim", true, "victim"},
      {2, u".", false, nullptr},     // no CC field: its text is empty
      {4, u".", false, nullptr},     // "ALL" is never matched
      {3, u"([", false, nullptr},    // not an expression
      {3, u"body", false, nullptr},  // the body is not searched
  };
  for (const auto& c : cases) {
    RuleTestMatch match;
    // Only the header field the rule names is searched; on a match, start and length are in UTF-16
    // units of the whole message.
    const bool matched = TestHeaderRule(message, {c.field, c.pattern}, match);
    EXPECT_EQ(matched, c.matched) << int(c.field) << " "
                                  << QString::fromStdU16String(c.pattern).toStdString();
    // Spans are compared only when both sides report a match, so a wrong result is reported once,
    // above.
    if (matched && c.matched) {
      // For example "Jörg" starts at index 6, after "From: ", and spans 4 units, since ö is a
      // single unit.
      EXPECT_EQ(message.mid(match.start, match.length), QString::fromUtf8(c.selected));
    }
  }
  // Characters outside the basic plane count two UTF-16 units, as the text edit counts them.
  const QString wide = QStringLiteral("Subject: \U0001F600 and SPAM\n\nx\n");
  RuleTestMatch match;
  // "Subject: " takes 9 units and the emoji 2, so after " and " the match starts at 16 with length
  // 4.
  ASSERT_TRUE(TestHeaderRule(wide, {3, u"spam"}, match));
  EXPECT_EQ(wide.mid(match.start, match.length), QStringLiteral("SPAM"));
}

TEST(HeaderRuleTestTest, TheDialogSelectsTheMatch) {
  ScriptedConsoleUi ui;
  DialogHeaderRules d(ui, {{3, u"viagra"}, {2, u"x"}, {3, u"(a*)*$"}});
  d.Pane()->setPlainText(QStringLiteral("From: a@b.example\nSubject: Buy VIAGRA\n\nbody\n"));
  d.SelectRow(0);
  d.RunCommand(DialogHeaderRules::kTest);
  // On a match the dialog selects the matched span in the pane, here the Subject's "VIAGRA".
  EXPECT_EQ(d.Pane()->textCursor().selectedText(), QStringLiteral("VIAGRA"));
  d.SelectRow(1);
  d.RunCommand(DialogHeaderRules::kTest);
  // A Subject on which the rule's search runs into the engine's limit: not "no match".
  d.Pane()->setPlainText(QStringLiteral("Subject: ") + QString(30, QLatin1Char('a')) + QStringLiteral("b\n\nbody\n"));
  d.SelectRow(2);
  d.RunCommand(DialogHeaderRules::kTest);
  // Each Test shows one message: the match for the first rule, no match for the CC rule, and for
  // the third rule a message of its own rather than "no match".
  ASSERT_EQ(ui.messages.size(), 3u);
  EXPECT_EQ(ui.messages[0].text, QStringLiteral("Selected text matchs the pattern."));
  EXPECT_EQ(ui.messages[0].caption, QStringLiteral("Quorvex"));
  EXPECT_EQ(ui.messages[0].icon, QMessageBox::Information);
  EXPECT_EQ(ui.messages[1].text, QStringLiteral("Cannot match for selected pattern."));
  EXPECT_EQ(ui.messages[2].text, QStringLiteral("The pattern cannot be decided for this text: the search is too "
                                                "complex. The server refuses such a message for now."));
  EXPECT_FALSE(d.Modified());
}

}  // namespace
