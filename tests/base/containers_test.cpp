// Owning arrays, the in-place tokenizer and the domain-name archive with its wire form.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "DomainNameArchive.h"
#include "StringArray.h"

namespace {

// Gives each call a malloc'd copy, because the arrays under test are handed text they may free
// later, so a string literal cannot be passed to them.
char* Heap(const char* s) { return strdup(s); }

// Copies the tokens by index into strings, so that EXPECT_EQ compares whole vectors and prints
// both sides when they differ.
std::vector<std::string> Tokens(const DelimitToArray& a) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < a.GetCount(); ++i) out.emplace_back(a.GetAt(i));
  return out;
}

}  // namespace

// With a size of 0 the data pointer is null and no index is below the count, so even SetAt(0) is
// refused.
TEST(StringArray, SetSizeSetAtGetAtAndOutOfRange) {
  StringArray a;
  a.SetSize(0);
  EXPECT_EQ(a.GetData(), nullptr);
  EXPECT_FALSE(a.SetAt(0, nullptr));

  a.SetSize(3);
  EXPECT_EQ(a.GetCount(), 3u);
  EXPECT_EQ(a.GetSize(), 3u);
  EXPECT_EQ(a.GetAt(1), nullptr);
  // A fresh entry reads null until SetAt fills it; SetAt answers true when it accepts the text.
  EXPECT_TRUE(a.SetAt(1, Heap("one")));
  EXPECT_TRUE(a.SetAt(1, Heap("uno")));  // the old text is freed
  EXPECT_STREQ(a.GetAt(1), "uno");

  // The caller's copy must outlive the refused SetAt: the test still reads it afterwards and then
  // frees it itself.
  char* mine = Heap("kept by the caller");
  EXPECT_FALSE(a.SetAt(3, mine));  // not below the count: not taken over
  EXPECT_EQ(a.GetAt(3), nullptr);
  EXPECT_STREQ(mine, "kept by the caller");
  std::free(mine);
  EXPECT_EQ(a.GetCount(), 3u);
}

TEST(StringArray, AttachCopyFromAndSetCount) {
  // Attach adopts the caller's malloc'd pointer array as it is: GetData hands back the same
  // pointer, and its null second entry stays a null entry.
  char** texts = static_cast<char**>(std::malloc(2 * sizeof(char*)));
  texts[0] = Heap("a");
  texts[1] = nullptr;
  StringArray a;
  a.Attach(2, texts);
  EXPECT_EQ(a.GetData(), texts);

  StringArray b;
  b.SetSize(5);
  // CopyFrom returns the target itself, drops the target's five entries for the source's two, and
  // duplicates the text (the pointers differ); copying an array onto itself keeps its contents.
  EXPECT_EQ(&b.CopyFrom(a), &b);
  EXPECT_EQ(b.GetCount(), 2u);
  EXPECT_STREQ(b.GetAt(0), "a");
  EXPECT_NE(b.GetAt(0), a.GetAt(0));
  EXPECT_EQ(b.GetAt(1), nullptr);
  b.CopyFrom(b);
  EXPECT_STREQ(b.GetAt(0), "a");

  // SetCount(1) hides the second entry, and SetCount(10) stops at the two entries the array holds.
  a.SetCount(1);
  EXPECT_EQ(a.GetAt(1), nullptr);
  a.SetCount(10);  // never beyond the entries held
  EXPECT_EQ(a.GetCount(), 2u);
  a.RemoveAll();
  EXPECT_EQ(a.GetCount(), 0u);
}

// Entries beyond the count are neither written nor read: SetAt(4) on a size of 4 does nothing, and
// GetAt past the end, or after RemoveAll, answers 0.
TEST(DWORDArray, ZeroFilledAndIgnoresOutOfRange) {
  DWORDArray a;
  a.SetSize(4);
  EXPECT_EQ(a.GetAt(3), 0u);
  a.SetAt(2, 77);
  a.SetAt(4, 99);
  EXPECT_EQ(a.GetAt(2), 77u);
  EXPECT_EQ(a.GetAt(4), 0u);
  EXPECT_EQ(a.GetAt(1000), 0u);
  a.RemoveAll();
  EXPECT_EQ(a.GetCount(), 0u);
  EXPECT_EQ(a.GetAt(2), 0u);
}

TEST(DelimitToArray, SplitsAtWhiteSpaceAndCommas) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  // The separators are the blank characters (space, tab, CR, LF, \v, \f) and the comma; a run of
  // them yields no empty token, and ';' is ordinary text.
  const std::vector<Case> cases = {
      {" a,,b\tc \r\n", {"a", "b", "c"}},
      {"single", {"single"}},
      {"", {}},
      {" \t\r\n ", {}},
      {",,,", {}},
      {",x,", {"x"}},
      {"a\vb\fc", {"a", "b", "c"}},
      {"one two  three", {"one", "two", "three"}},
      {"a;b", {"a;b"}},
  };
  for (const Case& c : cases) {
    DelimitToArray a;
    // Split answers the number of tokens, and GetAt one past the last token gives null.
    EXPECT_EQ(a.Split(Heap(c.text)), c.tokens.size()) << '"' << c.text << '"';
    EXPECT_EQ(Tokens(a), c.tokens) << '"' << c.text << '"';
    EXPECT_EQ(a.GetAt(static_cast<uint32_t>(c.tokens.size())), nullptr);
  }
}

// Split(nullptr) keeps the earlier tokens and answers their count (2 for "x y"); a later Split
// replaces them.
TEST(DelimitToArray, NullIsIgnoredAndANewSplitReplaces) {
  DelimitToArray a;
  a.Split(Heap("x y"));
  EXPECT_EQ(a.Split(nullptr), 2u);
  EXPECT_EQ(a.Split(Heap("z")), 1u);
  EXPECT_STREQ(a.GetAt(0), "z");
}

// Here the caller names ':' as the separator; the surrounding blanks are still trimmed, "::" gives
// no empty token, and the tokens point into the text itself (the first one at text + 2), so only
// the pointer array is freed.
TEST(SplitTokensInPlace, OwnDelimitersAndTrailingSpace) {
  char text[] = "  a:b::c  ";
  char** tokens = nullptr;
  ASSERT_EQ(SplitTokensInPlace(text, &tokens, 1, ":"), 3u);
  EXPECT_STREQ(tokens[0], "a");
  EXPECT_STREQ(tokens[1], "b");
  EXPECT_STREQ(tokens[2], "c");
  EXPECT_EQ(tokens[0], text + 2);
  std::free(tokens);

  char blank[] = " \t ";
  char* dummy[1] = {nullptr};
  // Blank text gives 0 tokens and sets the out-pointer to null even though it held a value; null
  // text also gives 0.
  tokens = dummy;  // must be cleared
  EXPECT_EQ(SplitTokensInPlace(blank, &tokens, 1, ":"), 0u);
  EXPECT_EQ(tokens, nullptr);
  EXPECT_EQ(SplitTokensInPlace(nullptr, &tokens, 1, ":"), 0u);
}

// ---- DomainNameArchive ----

TEST(DomainNameArchive, FindWithParentsAppliesHighValuesToTheExactNameOnly) {
  // Add refuses a name already held and keeps its first value (2). FindWithParents answers the
  // exact name's own value and otherwise the nearest held parent's: "a.mail.example.com" gets
  // example.com's 2, not 64. "com" is above every entry, so it is not found.
  DomainNameArchive d;
  EXPECT_TRUE(d.Add("example.com", 2));
  EXPECT_TRUE(d.Add("mail.example.com", 64));
  EXPECT_FALSE(d.Add("example.com", 3));
  struct Case {
    const char* name;
    bool found;
    uint32_t value;
  };
  const Case cases[] = {
      {"mail.example.com", true, 64},
      {"a.mail.example.com", true, 2},
      {"example.com", true, 2},
      {"x.y.example.com", true, 2},
      {"example.org", false, 0},
      {"com", false, 0},
      {"EXAMPLE.COM", false, 0},  // compared byte by byte
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // The value starts at 12345, so every found case must overwrite it.
    uint32_t value = 12345;
    EXPECT_EQ(d.FindWithParents(c.name, &value), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.name;
    }
  }
  uint32_t v = 0;
  // Find matches the exact name only; parents are not consulted.
  EXPECT_TRUE(d.Find("mail.example.com", &v));
  EXPECT_EQ(v, 64u);
  EXPECT_FALSE(d.Find("a.mail.example.com", &v));
}

// Remove answers false once the name is gone. ForEach visits the names in sorted order whatever
// the order they were added in, keeps an entry whose value is 0, and stops when the callback
// returns 0.
TEST(DomainNameArchive, RemoveRemoveByValueForEachEqualsCopy) {
  DomainNameArchive d;
  d.Add("b.org", 1);
  d.Add("a.org", 1);
  d.Add("c.org", 3);
  EXPECT_TRUE(d.Remove("c.org"));
  EXPECT_FALSE(d.Remove("c.org"));
  d.Add("d.org", 0);

  std::vector<std::string> seen;
  d.ForEach(
      [](const char* name, uint32_t, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(name);
        return 1;
      },
      &seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"a.org", "b.org", "d.org"}));
  seen.clear();
  d.ForEach(
      [](const char* name, uint32_t, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(name);
        return 0;  // stop after the first
      },
      &seen);
  EXPECT_EQ(seen.size(), 1u);

  DomainNameArchive copy;
  copy.Add("zzz", 9);
  // CopyFrom replaces "zzz" with d's entries; RemoveByValue(1) drops a.org and b.org, which leaves
  // only d.org, so the copy no longer equals d.
  copy.CopyFrom(d);
  EXPECT_TRUE(copy.Equals(d));
  copy.CopyFrom(copy);
  EXPECT_TRUE(copy.Equals(d));
  copy.RemoveByValue(1);
  EXPECT_EQ(copy.Count(), 1u);
  EXPECT_FALSE(copy.Equals(d));
  copy.RemoveAll();
  EXPECT_EQ(copy.Count(), 0u);
}

namespace {

// The wire calls the archive makes on a socket, over an in-memory queue of items; reads past the
// end fail like a closed connection.
class FakeWire {
 public:
  // Writes succeed until failWritesAfter counts down to 0: a value of 2 lets two writes through
  // and fails the third, while the default -1 only moves further from 0 and never fails.
  int WriteInt32(int32_t v) {
    if (failWritesAfter-- == 0) return -1;
    items.push_back(std::to_string(v));
    return 0;
  }
  int WriteString(const char* s) {
    if (failWritesAfter-- == 0) return -1;
    // The "s:" prefix marks which items are strings, so the expected queue can tell them from
    // numbers; ReadString strips it.
    items.push_back(std::string("s:") + (s ? s : ""));
    return 0;
  }
  int ReadInt32(int32_t& v) {
    if (items.empty()) return -1;
    v = static_cast<int32_t>(std::stol(items.front()));
    items.pop_front();
    return 0;
  }
  int ReadString(char** s) {
    if (items.empty()) return -1;
    const std::string t = items.front().substr(2);
    items.pop_front();
    *s = t.empty() ? nullptr : strdup(t.c_str());  // length 0 reads as no text
    return 0;
  }
  std::deque<std::string> items;
  int failWritesAfter = -1;
};

}  // namespace

// WriteTo sends the count and then name/value pairs in name order, so example.com comes before
// mail.example.com although it was added second; ReadFrom drops the stale entry, and a third write
// that fails makes WriteTo answer -1.
TEST(DomainNameArchive, WireRoundTripKeepsOrderAndValues) {
  DomainNameArchive d;
  d.Add("mail.example.com", 64);
  d.Add("example.com", 2);
  FakeWire wire;
  ASSERT_EQ(d.WriteTo(&wire), 0);
  EXPECT_EQ(wire.items, (std::deque<std::string>{"2", "s:example.com", "2", "s:mail.example.com",
                                                 "64"}));
  DomainNameArchive back;
  back.Add("stale", 1);
  ASSERT_EQ(back.ReadFrom(&wire), 0);
  EXPECT_TRUE(back.Equals(d));

  FakeWire broken;
  broken.failWritesAfter = 2;
  EXPECT_EQ(d.WriteTo(&broken), -1);
}

TEST(DomainNameArchive, ReadFromKeepsTheFirstValueAndEmptiesOnFailure) {
  FakeWire wire;
  // With a duplicate name in the stream, the first value (1) is kept and the count is 1.
  wire.items = {"2", "s:dup.org", "1", "s:dup.org", "3"};
  DomainNameArchive d;
  ASSERT_EQ(d.ReadFrom(&wire), 0);
  EXPECT_EQ(d.Count(), 1u);
  uint32_t v = 0;
  EXPECT_TRUE(d.Find("dup.org", &v));
  EXPECT_EQ(v, 1u);

  wire.items = {"1", "s:", "2"};  // a name of length 0 is the empty name
  ASSERT_EQ(d.ReadFrom(&wire), 0);
  EXPECT_TRUE(d.Find("", &v));

  wire.items = {"0"};
  ASSERT_EQ(d.ReadFrom(&wire), 0);
  EXPECT_EQ(d.Count(), 0u);

  // The count promises three entries, but the stream ends after one pair and a name: ReadFrom
  // answers -1 and leaves the archive empty rather than half-filled, and an empty stream also
  // answers -1.
  wire.items = {"3", "s:a.org", "1", "s:b.org"};  // cut off mid-entry
  EXPECT_EQ(d.ReadFrom(&wire), -1);
  EXPECT_EQ(d.Count(), 0u);
  wire.items.clear();
  EXPECT_EQ(d.ReadFrom(&wire), -1);
}
