// The console's command line (see the header).
#include "Brondel/app/StartupArgs.h"

#include <QRegularExpression>
#include <string>
#include <vector>

#include "ProgramOptions.h"

int ParseConsoleArguments(const QStringList& args, StartupOptions& out, QString& error) {
  static constexpr ProgramOption kOptions[] = {
      {"--host", "a value", true}, {"--port", "a value"}, {"--key-file", "a value", true}};
  out = StartupOptions();
  std::vector<std::string> words;
  for (const QString& a : args) words.push_back(a.toStdString());
  QStringList rest;
  for (size_t at = 0; at < words.size();) {
    const OptionWord option = ReadOptionWord(words, at, kOptions);
    const QString value = QString::fromStdString(option.value);
    switch (option.kind) {
      case OptionWord::kArgument:
        // For a plain argument this loop advances at itself and keeps the original QString, not
        // the converted word.
        rest.append(args[static_cast<qsizetype>(at++)]);
        continue;
      case OptionWord::kHelp:
        out.help = true;
        // Help does not stop the parsing; a later bad option still returns 2.
        continue;
      case OptionWord::kUnknown:
      case OptionWord::kUsageError:
        error = QString::fromStdString(option.why);
        return 2;
      case OptionWord::kOption:
        break;
    }
    if (option.name == "--host") {
      out.host = value;
    } else if (option.name == "--port") {
      bool ok = false;
      const uint n = value.toUInt(&ok);
      // toUInt fails on anything but digits, and 0 and values above 65535 are refused. Example:
      // "--port=70000" returns 2.
      if (!ok || n == 0 || n > 0xFFFF) {
        error = QStringLiteral("--port needs a port number from 1 to 65535");
        return 2;
      }
      out.port = static_cast<uint16_t>(n);
    } else {
      out.keyFile = value;
    }
  }
  out.arguments = rest;
  // Example: the arguments "srv 2500" with no --host give host "srv" and port 2500. Adding "--port
  // 2600" makes the port 2600.
  if (out.host.isEmpty()) {
    // The command line of old, as one text of at most 1023 characters. A port given with --port
    // wins over its port piece, and stays when it gives no host.
    const uint16_t portOption = out.port;
    SplitStartupCommandLine(rest.join(QLatin1Char(' ')).left(1023), out.host, out.port);
    // SplitStartupCommandLine sets the default port even when it finds no host. This line puts
    // back the --port value or 0 in that case. Example: no arguments at all gives port 2417 from
    // the split, reset here to 0.
    if (portOption != 0 || out.host.isEmpty()) out.port = portOption;
  }
  return 0;
}

void SplitStartupCommandLine(const QString& line, QString& host, uint16_t& port) {
  // Empty parts are dropped, so "srv:2500", "srv, 2500" and "srv 2500" each give the same two
  // pieces.
  const QStringList pieces = line.split(QRegularExpression(QStringLiteral("[ :,\\t]")), Qt::SkipEmptyParts);
  host = pieces.value(0);
  port = 0;
  // A second piece that is not a number, or is above 65535, becomes 0 here and then the default
  // port below.
  if (pieces.size() > 1) port = static_cast<uint16_t>(pieces[1].toUInt() <= 0xFFFF ? pieces[1].toUInt() : 0);
  if (port == 0) port = kDefaultAdminPort;
}

QString HexAddress(const QString& text) {
  uint32_t value = 0;
  for (QChar c : text) {
    const int digit = c.isDigit()                                    ? c.digitValue()
                      : (c.toLower() >= u'a' && c.toLower() <= u'f') ? c.toLower().unicode() - u'a' + 10
                                                                     : -1;
    if (digit < 0) break;
    value = value << 4 | uint32_t(digit);
  }
  return QStringLiteral("%1.%2.%3.%4")
      .arg(value >> 24)
      .arg((value >> 16) & 0xFF)
      .arg((value >> 8) & 0xFF)
      .arg(value & 0xFF);
}

QString ServerAddressFor(const QString& host, uint16_t port) {
  // Only the blank check uses the trimmed text; the host itself goes into the address as given.
  if (host.trimmed().isEmpty()) return QString();
  const QString address =
      (port == 0 || port == kDefaultAdminPort) ? host : QStringLiteral("%1:%2").arg(host).arg(port);
  return address.size() > kMaxServerAddress ? QString() : address;
}

QString AddressWithPort(const QString& address, uint16_t port) {
  // Everything from the first colon on is dropped. Example: "srv:2500" with port 0 gives "srv",
  // and with port 2600 it gives "srv:2600".
  return ServerAddressFor(address.section(QLatin1Char(':'), 0, 0), port);
}
