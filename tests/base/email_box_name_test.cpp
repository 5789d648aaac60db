// EMailBoxName: local parts read as dot-strings and quoted strings, the stop characters, and where
// each result leaves the cursor.
#include <gtest/gtest.h>

#include <string>

#include "EMailBoxName.h"

namespace {

struct Case {
  const char* stops;
  std::string text;
  int result;
  std::string name;  // the copy after the parse
  size_t cursor;     // where the cursor is left, from the start of the text
};

const Case kCases[] = {
    // Dot-strings.
    {"@>", "john.smith@example.com", EMailBoxName::kCopied, "john.smith", 10},
    {"@>", "john>", EMailBoxName::kCopied, "john", 4},
    {"@>", "john", EMailBoxName::kCopied, "john", 4},
    {"@>", "caf\xe9@x", EMailBoxName::kCopied, "caf\xe9", 4},  // bytes above 127 are local characters
    {"@>", "", EMailBoxName::kEndOfText, "", 0},
    {"@>", "@example.com", EMailBoxName::kEmpty, "", 0},
    {"@>", ".john@x", EMailBoxName::kSyntaxError, "", 0},
    {"@>", "jo..hn@x", EMailBoxName::kSyntaxError, "", 3},
    {"@>", "john.@x", EMailBoxName::kSyntaxError, "", 4},
    {"@>", "john.", EMailBoxName::kSyntaxError, "", 4},
    {"@>", "jo hn@x", EMailBoxName::kSyntaxError, "", 2},
    {"@>", "jo(hn@x", EMailBoxName::kSyntaxError, "", 2},
    {"@>", "jo\"hn\"@x", EMailBoxName::kSyntaxError, "", 2},
    // The stops are given out of order ('>' ' ' '@'): each one still ends the local part.
    {"> @", "a b", EMailBoxName::kCopied, "a", 1},
    {"> @", "ab>", EMailBoxName::kCopied, "ab", 2},
    {"> @", " ab", EMailBoxName::kEmpty, "", 0},
    // Quoted strings: kept as written, stops inside are text.
    {"@>", "\"john smith\"@x", EMailBoxName::kCopied, "\"john smith\"", 12},
    {"@>", "\"a@b\"@x", EMailBoxName::kCopied, "\"a@b\"", 5},
    {"@>", "\"a\\\"b\"@x", EMailBoxName::kCopied, "\"a\\\"b\"", 6},
    {"@>", "\"a\\\\\"", EMailBoxName::kCopied, "\"a\\\\\"", 5},
    {"@>", "\"\"@x", EMailBoxName::kSyntaxError, "", 1},
    {"@>", "\"ab\"x@", EMailBoxName::kSyntaxError, "", 4},
    {"@>", "\"a\rb\"@x", EMailBoxName::kSyntaxError, "", 2},
    {"@>", "\"ab", EMailBoxName::kEndOfText, "", 3},
    // A quoted pair at the end of the text: the backslash is passed, nothing follows it.
    {"@>", "\"ab\\", EMailBoxName::kEndOfText, "", 4},
};

}  // namespace

TEST(EMailBoxName, TableOfLocalParts) {
  for (const Case& c : kCases) {
    SCOPED_TRACE("stops \"" + std::string(c.stops) + "\" text \"" + c.text + "\"");
    EMailBoxName box(c.stops);
    const char* cursor = c.text.c_str();
    EXPECT_EQ(box.Parse(&cursor), c.result);
    EXPECT_EQ(box.Name(), c.name);
    EXPECT_EQ(static_cast<size_t>(cursor - c.text.c_str()), c.cursor);
  }
}

TEST(EMailBoxName, EachParseStartsFromAnEmptyCopy) {
  EMailBoxName box("@");
  const char* text = "alice@x bob.";
  const char* cursor = text;
  ASSERT_EQ(box.Parse(&cursor), EMailBoxName::kCopied);
  EXPECT_EQ(box.Name(), "alice");
  ++cursor;
  EXPECT_EQ(box.Parse(&cursor), EMailBoxName::kSyntaxError);  // "x bob." holds a blank
  EXPECT_EQ(box.Name(), "");
}

TEST(EMailBoxName, MissingTextIsTheEndOfText) {
  EMailBoxName box("@");
  const char* cursor = nullptr;
  EXPECT_EQ(box.Parse(&cursor), EMailBoxName::kEndOfText);
  EXPECT_EQ(box.Parse(nullptr), EMailBoxName::kEndOfText);
}
