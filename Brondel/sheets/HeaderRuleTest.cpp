// The header rules' test (see the header).
#include "Brondel/sheets/HeaderRuleTest.h"

#include <QByteArray>
#include <exception>

#include "MIMEMail.h"
#include "WideRegex.h"

namespace {

constexpr const char* kFieldNames[5] = {"FROM", "TO", "CC", "SUBJECT", "ALL"};

// The pasted text's place of a byte offset into its CR LF form: the UTF-16 units before it, less the
// CR that the CR LF form added before each line feed.
int PanePosition(const QByteArray& crlf, long offset) {
  const QByteArray before = crlf.left(int(offset));
  return int(QString::fromUtf8(before).size() - before.count('\r'));
}

}  // namespace

QString HeaderRuleFieldName(int field) {
  if (field >= 0 && field < 5) return QString::fromLatin1(kFieldNames[field]);
  return QStringLiteral("?%1").arg(field);
}

bool TestHeaderRule(const QString& message, const AdminHeaderRule& rule, RuleTestMatch& match) {
  if (rule.field > 3) return false;
  QString text = message;
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.remove(QLatin1Char('\r'));
  const QByteArray crlf = text.toUtf8().replace("\n", "\r\n");
  MIMEStandardHeaders headers;
  try {
    const char* begin = crlf.constData();
    MIMEMail<const char*> mail(begin, begin + crlf.size());
    mail.FindHeaderEnd();
    mail.ExtractHeaders();
    headers = mail.headers();
  } catch (const std::exception&) {
    return false;  // a text the parser cannot take holds no field to match
  }
  const std::u16string* value = nullptr;
  long offset = -1;
  switch (rule.field) {
    case 0:
      value = &headers.From;
      offset = headers.FromOffset;
      break;
    case 1:
      value = &headers.To;
      offset = headers.ToOffset;
      break;
    case 2:
      value = &headers.CC;
      offset = headers.CCOffset;
      break;
    default:
      value = &headers.Subject;
      offset = headers.SubjectOffset;
      break;
  }
  WideRegex expression(rule.pattern, WideRegex::kIgnoreCase);
  size_t position = 0, length = 0;
  const WideRegex::Outcome found = expression.Find(*value, &position, &length);
  match.undecided = found == WideRegex::Outcome::kUndecided;
  if (found != WideRegex::Outcome::kMatch) return false;
  // The value starts after the field's colon and the blanks behind it.
  long valueStart = 0;
  if (offset >= 0) {
    valueStart = offset + 1;
    while (valueStart < crlf.size() && (crlf[int(valueStart)] == ' ' || crlf[int(valueStart)] == '\t'))
      ++valueStart;
  }
  match.start = PanePosition(crlf, valueStart) + int(position);
  match.length = int(length);
  return true;
}
