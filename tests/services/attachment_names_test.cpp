// The attachment filters see every name a part may be saved under: each form of the Content-Type name
// and Content-Disposition filename parameters (RFC 2231 single, continued and encoded; RFC 2047 encoded
// words, adjacent ones joined; a name given twice; a later copy of the field), with the trailing dots
// and blanks a desktop drops when it saves the file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Ostrel/services/ContentManager.h"
#include "PartNames.h"
#include "support/FileText.h"
#include "support/ScopedTempDir.h"

namespace {

constexpr char kPayload[] = "TVqQAAMAAAAEAAAA";  // what the removed part carries

// A message of a text part and a part with the given header lines.
std::string Message(const std::string& partHeader) {
  return "From: a@b.test\r\nSubject: names\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
         "--b\r\n" +
         partHeader + "Content-Transfer-Encoding: base64\r\n\r\n" + kPayload + "\r\n--b--\r\n.\r\n";
}

TEST(AttachmentNamesTest, EveryFormOfANameIsRemoved) {
  const std::string ct = "Content-Type: application/octet-stream";
  const std::string cd = "Content-Disposition: attachment";
  const struct {
    const char* form;
    std::string header;
    bool removed;
  } cases[] = {
      {"name", ct + "; name=\"x.exe\"\r\n", true},
      {"name unquoted", ct + "; name=x.exe\r\n", true},
      {"filename only", ct + "\r\n" + cd + "; filename=\"x.exe\"\r\n", true},
      {"RFC 2231 name*", ct + "; name*=utf-8''x.exe\r\n", true},
      {"RFC 2231 name* percent-encoded", ct + "; name*=UTF-8'en'x%2E%65xe\r\n", true},
      {"RFC 2231 continued", ct + ";\r\n name*0=\"x.\";\r\n name*1=\"exe\"\r\n", true},
      {"RFC 2231 continued and encoded", ct + "; name*0*=utf-8''x%2E; name*1*=%65%78%65\r\n", true},
      {"RFC 2231 continued, pieces out of order", ct + "; name*1=\"exe\"; name*0*=us-ascii''x.\r\n", true},
      {"RFC 2231 filename*", ct + "\r\n" + cd + "; filename*=utf-8''x.exe\r\n", true},
      {"RFC 2231 filename continued", ct + "\r\n" + cd + "; filename*0=\"x\"; filename*1=\".exe\"\r\n", true},
      {"name given twice, second", ct + "; name=\"a.txt\"; name=\"x.exe\"\r\n", true},
      {"name given twice, first", ct + "; name=\"x.exe\"; name=\"a.txt\"\r\n", true},
      {"name and a different filename", ct + "; name=\"a.txt\"\r\n" + cd + "; filename=\"x.exe\"\r\n", true},
      {"trailing dot", ct + "; name=\"x.exe.\"\r\n", true},
      {"trailing blank", ct + "; name=\"x.exe \"\r\n", true},
      {"trailing dots and blanks", ct + "\r\n" + cd + "; filename=\"x.exe. .\"\r\n", true},
      {"adjacent encoded words", ct + "; name=\"=?utf-8?B?eC5l?= =?utf-8?B?eGU=?=\"\r\n", true},
      {"adjacent encoded words, folded", ct + "\r\n" + cd + "; filename=\"=?utf-8?Q?x?=\r\n =?utf-8?Q?=2Eexe?=\"\r\n",
       true},
      {"encoded word unquoted", ct + "; name==?utf-8?Q?x=2Eexe?=\r\n", true},
      {"a later copy of the field", ct + "; name=\"a.txt\"\r\n" + ct + "; name=\"x.exe\"\r\n", true},
      // Names that are not *.exe stay.
      {"another extension", ct + "; name=\"x.exe.txt\"\r\n" + cd + "; filename*=utf-8''x.exe.txt\r\n", false},
      {"a dot inside", ct + "; name*0=\"x\"; name*1=\"exe\"\r\n", false},
      {"no name", ct + "\r\n" + cd + "\r\n", false},
  };
  ScopedTempDir dir;
  ContentManager content;
  content.SetRemovePatterns("*.exe;*.pif;*.bat;*.dll;*.cmd;*.scr");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const std::string path = dir.file("m" + std::to_string(++n) + ".eml");
    std::ofstream(path, std::ios::binary) << Message(c.header);
    ASSERT_EQ(200, content.RemoveAttachments(path.c_str()));
    const std::string after = FileText(path);
    EXPECT_EQ(c.removed, after.find(kPayload) == std::string::npos) << after;
    EXPECT_NE(std::string::npos, after.find("hello"));
    EXPECT_EQ(".\r\n", after.substr(after.size() - 3));
  }
}

// The names as a program reads them out of one field's value.
TEST(AttachmentNamesTest, NamesOfOneField) {
  const struct {
    const char* value;
    const char* attribute;
    std::vector<std::u16string> names;
  } cases[] = {
      {"attachment; filename=\"a b.pdf\"; size=3", "filename", {u"a b.pdf"}},
      {"application/x; name*=iso-8859-1'de'%E4rger.txt", "name", {u"\u00e4rger.txt"}},
      {"application/x; name*0*=utf-8''%C3%A4; name*1=\"b;c\"; name*2*=%2Etxt", "name", {u"\u00e4b;c.txt"}},
      {"application/x; name=\"one\"; NAME=two; filename=three", "name", {u"one", u"two"}},
      {"application/x; name=\"=?iso-8859-1?Q?=E4?= =?utf-8?B?w7Y=?= x\"", "name", {u"\u00e4\u00f6 x"}},
      {"application/x; name=; name=\"\"", "name", {}},
      {"application/x; name=\"a;b\\\".txt\"", "name", {u"a;b\".txt"}},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> names;
    CollectPartNames(c.value, c.attribute, names);
    EXPECT_EQ(c.names, names) << c.value;
  }
}

}  // namespace
