// The small dialogs and texts of the settings sheets: IP range text and merge, the IP filter dialog,
// the domain aliases editor, the file-name filter and size dialogs, pattern sets, size captions, the
// class policy layout, and which server addresses count as this machine.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>

#include "Brondel/sheets/AntiSpamClassPages.h"
#include "Brondel/sheets/CFilenameFilterDlg.h"
#include "Brondel/sheets/CSetSizeDlg.h"
#include "Brondel/sheets/DialogDomainAliasesEditor.h"
#include "Brondel/sheets/DialogEditIPFilter.h"
#include "Brondel/sheets/IPRangeText.h"
#include "Brondel/sheets/PatternSet.h"
#include "Brondel/sheets/SettingsCommands.h"
#include "brondel/ScriptedConsoleUi.h"

namespace {

TEST(IPRangeText, FormatAndParse) {
  const struct {
    IPRange range;
    const char* text;
  } cases[] = {
      {{0xC0A8010A, 0}, "192.168.  1. 10 => 192.168.  1. 10"},
      {{0x0A000000, 0x00FFFFFF}, " 10.  0.  0.  0 =>  10.255.255.255"},
      {{0, 0xFFFFFFFF}, "  0.  0.  0.  0 => 255.255.255.255"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatIPRange(c.range), QString::fromLatin1(c.text));
    IPRange back;
    ASSERT_TRUE(ParseIPRange(QString::fromLatin1(c.text), back)) << c.text;
    EXPECT_EQ(back, c.range) << c.text;
  }
  const struct {
    const char* text;
    bool ok;
    IPRange range;
  } reads[] = {
      {"10.0.0.9 => 10.0.0.1", true, {0x0A000001, 8}},         // either order
      {"from 1.2.3.4", true, {0x01020304, 0}},                 // four numbers: one address
      {"1.2.3.4 - 1.2.3.4 - 9.9.9.9", true, {0x01020304, 0}},  // at most eight numbers
      {"1.2.3", false, {}},
      {"1.2.3.400", false, {}},
  };
  // On a failed parse only the returned flag is checked, not what got holds.
  for (const auto& r : reads) {
    IPRange got;
    EXPECT_EQ(ParseIPRange(QString::fromLatin1(r.text), got), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(got, r.range) << r.text;
    }
  }
}

// Worked case for overlap: .1 to .9 plus .5 to .20 becomes .1 to .20, a distance of 19. An added
// .10 touches .9 and extends the range to distance 9, while .11 leaves a gap at .10 and stays
// separate. The top case ends at 0xFFFFFF00 + 255 = 0xFFFFFFFF and must not grow.
TEST(IPRangeText, MergeFoldsOverlappingAndAdjacentRanges) {
  const struct {
    std::vector<IPRange> before;
    IPRange add;
    std::vector<IPRange> after;  // in the list's order (descending first address)
  } cases[] = {
      {{{0x0A000001, 8}}, {0x0A000005, 15}, {{0x0A000001, 19}}},                 // overlap
      {{{0x0A000001, 8}}, {0x0A00000A, 0}, {{0x0A000001, 9}}},                   // adjacent
      {{{0x0A000001, 8}}, {0x0A00000B, 0}, {{0x0A00000B, 0}, {0x0A000001, 8}}},  // apart
      {{{0x0A000001, 0}, {0x0A000005, 0}}, {0x0A000000, 9}, {{0x0A000000, 9}}},  // swallows two
      {{{0xFFFFFF00, 255}}, {0xFFFFFFF0, 15}, {{0xFFFFFF00, 255}}},              // at the top
  };
  // Each case starts from an empty list, so earlier cases cannot leak into it.
  for (const auto& c : cases) {
    IPFilterList list;
    for (const IPRange& r : c.before) list.Add(r);
    MergeIPRange(list, c.add);
    EXPECT_EQ(list.Ranges(), c.after);
  }
}

// Item texts in the widget's row order, for comparing a whole list at once.
QStringList Lines(const QListWidget* list) {
  QStringList lines;
  for (int i = 0; i < list->count(); ++i) lines << list->item(i)->text();
  return lines;
}

// The four edits are found by object names that are consecutive numbers, so a first of 1154 fills
// 1154 to 1157.
void TypeOctets(QDialog& d, int first, const char* a, const char* b, const char* c, const char* e) {
  const char* texts[4] = {a, b, c, e};
  for (int i = 0; i < 4; ++i)
    d.findChild<QLineEdit*>(QString::number(first + i))->setText(QString::fromLatin1(texts[i]));
}

// With the list's exclude flag false before Initialise, radio button 1002 comes up checked.
TEST(DialogEditIPFilterTest, AddDeleteAndPrivateRanges) {
  ScriptedConsoleUi ui;
  DialogEditIPFilter d(ui);
  d.List().SetExclude(false);
  d.Initialise();
  EXPECT_TRUE(d.findChild<QRadioButton*>(QStringLiteral("1002"))->isChecked());
  TypeOctets(d, 1154, "192", "168", "1", "10");
  d.OnAdd();
  EXPECT_EQ(Lines(d.Ranges()), (QStringList{"192.168.  1. 10 => 192.168.  1. 10"}));
  // Edits 1154 to 1157 hold the start and 1158 to 1161 the end. Here the start is above the end,
  // and the range is still stored from 10.0.0.1.
  TypeOctets(d, 1154, "10", "0", "0", "9");
  TypeOctets(d, 1158, "10", "0", "0", "1");
  d.OnAdd();
  TypeOctets(d, 1154, "10", "0", "0", "5");
  TypeOctets(d, 1158, "10", "0", "0", "20");
  d.OnAdd();
  EXPECT_EQ(Lines(d.Ranges()),
            (QStringList{" 10.  0.  0.  1 =>  10.  0.  0. 20", "192.168.  1. 10 => 192.168.  1. 10"}));
  TypeOctets(d, 1154, "10", "300", "0", "5");
  d.OnAdd();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, QStringLiteral("The IP numbers are invalid."));
  EXPECT_EQ(d.Ranges()->count(), 2);
  // The private ranges swallow both earlier lines. The second call adds nothing, so each range
  // appears once.
  for (int i = 0; i < 2; ++i) d.OnAddPrivate();
  EXPECT_EQ(Lines(d.Ranges()),
            (QStringList{" 10.  0.  0.  0 =>  10.255.255.255", "127.  0.  0.  0 => 127.255.255.255",
                         "172. 16.  0.  0 => 172. 31.255.255", "192.168.  0.  0 => 192.168.255.255"}));
  // Row 1, the 127 range, is deleted. Accept writes the remaining three ranges back to the list.
  d.Ranges()->setCurrentRow(1);
  d.OnDelete();
  d.accept();
  EXPECT_EQ(d.List().Count(), 3u);
  EXPECT_FALSE(d.List().Exclude());  // "Denied access" kept
}

// In class mode, accept sets the exclude flag even though it was false and button 1003 is checked.
TEST(DialogEditIPFilterTest, ClassModeAlwaysStoresTheExcludeFlag) {
  ScriptedConsoleUi ui;
  DialogEditIPFilter d(ui);
  d.SetClassMode(true);
  d.List().SetExclude(false);
  d.Initialise();
  d.findChild<QRadioButton*>(QStringLiteral("1003"))->setChecked(true);  // whatever the buttons show
  d.accept();
  EXPECT_TRUE(d.List().Exclude());
}

// Fill shows old.example but not partner.example, which is stored with a different value.
TEST(DialogDomainAliasesEditorTest, AliasesAreLowerCaseAndUnique) {
  ScriptedConsoleUi ui;
  DialogDomainAliasesEditor d(ui);
  d.SetCanonicalName(QStringLiteral(" Mail.Example.Test "));
  d.Archive().Add("old.example", 64);
  d.Archive().Add("partner.example", 1);
  d.Fill();
  // Shown as stored: lower case, as administrators write domain names.
  EXPECT_EQ(Lines(d.Aliases()), (QStringList{"old.example"}));
  const struct {
    const char* typed;
    bool refused;
  } adds[] = {{" New.Example ", false},
              {"NEW.example", false},
              {"partner.example", true},
              {"mail.example.test", true},
              {"", false}};
  // The canonical name and partner.example are refused with a message. A second spelling of
  // new.example and an empty text add nothing and show no message.
  for (const auto& a : adds) {
    ui.messages.clear();
    d.AliasEdit()->setText(QString::fromLatin1(a.typed));
    d.OnAdd();
    EXPECT_EQ(ui.messages.size(), a.refused ? 1u : 0u) << a.typed;
    if (a.refused) {
      EXPECT_EQ(ui.messages[0].text,
                QStringLiteral("This name is used in the system aliases list. Please choose another name."));
    }
  }
  EXPECT_EQ(Lines(d.Aliases()), (QStringList{"new.example", "old.example"}));
  uint32_t value = 0;
  // The added alias is stored with the same value, 64, as the alias shown before it.
  EXPECT_TRUE(d.Archive().Find("new.example", &value));
  EXPECT_EQ(value, 64u);
  d.Aliases()->setCurrentRow(1);
  d.OnDelete();
  EXPECT_FALSE(d.Archive().Find("old.example", nullptr));
  d.accept();
  // Accept gives the canonical name trimmed and in lower case.
  EXPECT_EQ(d.CanonicalName(), QStringLiteral("mail.example.test"));
  EXPECT_EQ(d.Archive().Count(), 2u);
}

// Entries compare without regard to case, so "*.exe" is not added beside "*.EXE".
TEST(CFilenameFilterDlgTest, AddModifyDelete) {
  CFilenameFilterDlg d;
  d.Set() = {"*.EXE", "*.PIF"};
  d.Fill();
  d.Edit()->setText(QStringLiteral("*.exe"));  // listed in another case
  d.OnAdd();
  EXPECT_EQ(d.List()->count(), 2);
  // Modify with the text of another entry removes the selected entry and adds nothing.
  d.List()->setCurrentRow(1);
  d.Edit()->setText(QStringLiteral("*.EXE"));
  d.OnModify();
  EXPECT_EQ(Lines(d.List()), (QStringList{"*.EXE"}));
  d.List()->setCurrentRow(0);
  d.Edit()->setText(QStringLiteral("  *.SCR "));
  d.OnModify();
  EXPECT_EQ(Lines(d.List()), (QStringList{"*.SCR"}));
  d.List()->clearSelection();
  // With no row selected, delete leaves the list unchanged.
  d.OnDelete();  // nothing selected
  EXPECT_EQ(d.List()->count(), 1);
  d.accept();
  EXPECT_EQ(d.Set(), (std::set<std::string>{"*.SCR"}));
}

// Loading splits on ';', skips empty pieces, upper-cases each pattern and drops duplicates.
// Joining puts ';' only between patterns, and a null text gives an empty set.
TEST(PatternSetTest, LoadAndJoin) {
  PatternSet set;
  LoadPatternSet("*.exe;;*.EXE;*.zip;", set);
  EXPECT_EQ(set, (PatternSet{"*.EXE", "*.ZIP"}));
  EXPECT_EQ(JoinPatternSet(set), "*.EXE;*.ZIP");
  LoadPatternSet(nullptr, set);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(JoinPatternSet(set), "");
}

// -1 stands for unlimited both ways. An empty caption and "0" also read as -1, and "1.5K" reads as
// 1.5 × 1024 = 1536.
TEST(SizeCaptionTest, CaptionsAndTheirValues) {
  const struct {
    int32_t value;
    const char* caption;
  } shows[] = {{-1, "unlimited"}, {2097152, "2M"}, {512, "512"}, {1536, "1.5K"}};
  for (const auto& s : shows) EXPECT_EQ(SizeCaption(s.value), QString::fromLatin1(s.caption));
  const struct {
    const char* caption;
    int32_t value;
  } reads[] = {{"unlimited", -1}, {"", -1}, {"0", -1}, {"2M", 2097152}, {"1.5K", 1536}};
  for (const auto& r : reads)
    EXPECT_EQ(ReadSizeCaption(QString::fromLatin1(r.caption)), r.value) << r.caption;
}

// Choice 1 sets a limit and choice 0 sets no limit. Starting from -1, a limit proposes 10485760.
// An untouched "4.76837M" keeps the exact 5000000 it was shown from.
TEST(CSetSizeDlgTest, ChoicesAndResult) {
  const struct {
    int32_t start;
    int choose;
    const char* typed;  // null keeps what the dialog shows
    int32_t value;
    const char* result;
  } cases[] = {
      {-1, 1, nullptr, 10485760, "10M"},  // "No more than:" proposes 10M
      {-1, 1, "0", -1, "unlimited"},
      {5000000, 1, nullptr, 5000000, "4.76837M"},  // untouched text keeps the exact value
      {5000000, 0, nullptr, -1, "unlimited"},
      {-1, 1, "200K", 204800, "200K"},
  };
  for (const auto& c : cases) {
    CSetSizeDlg d;
    d.SetValue(c.start);
    d.Choose(c.choose);
    // The size text is the line edit named "1040".
    if (c.typed) d.findChild<QLineEdit*>(QStringLiteral("1040"))->setText(QString::fromLatin1(c.typed));
    d.accept();
    EXPECT_EQ(d.Value(), c.value) << c.start << " " << (c.typed ? c.typed : "");
    EXPECT_EQ(d.ResultText(), QString::fromLatin1(c.result));
  }
}

// The record is four little-endian 32-bit fields: bytes 02 01 00 80 give 0x80000102, four FF give
// -1, and 00 00 20 00 give 0x200000. Writing must reproduce the sixteen bytes exactly.
TEST(ClassPolicyRecordTest, LowHalfFirst) {
  const uint8_t bytes[16] = {0x02, 0x01, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0, 0, 0, 0x20, 0};
  uint8_t copy[16];
  std::memcpy(copy, bytes, 16);
  const ClassPolicyRecord r = ClassPolicyRecord::Read(copy);
  EXPECT_EQ(r.flags, 0x80000102u);
  EXPECT_EQ(r.maxReceivers, -1);
  EXPECT_EQ(r.maxBytes, 5);
  EXPECT_EQ(r.maxMessageSize, 0x200000);
  uint8_t written[16] = {};
  r.Write(written);
  EXPECT_EQ(0, std::memcmp(written, bytes, 16));
}

// A port after a colon is ignored, "localhost" matches in any case, "::1" counts as loopback, and
// an empty address is not local.
TEST(ServerIsLocalTest, LoopbackAndThisMachine) {
  const struct {
    QString address;
    bool local;
  } cases[] = {{"127.0.0.1:2417", true},
               {"localhost", true},
               {"LOCALHOST:2500", true},
               {"::1", true},
               {"10.0.0.5:2417", false},
               {"mail.example.test", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(ServerIsLocal(c.address), c.local) << c.address.toStdString();
}

}  // namespace
