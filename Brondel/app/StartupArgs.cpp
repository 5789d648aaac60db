// The console's command line (see the header).
#include "Brondel/app/StartupArgs.h"

#include <QRegularExpression>

int ParseConsoleArguments(const QStringList& args, StartupOptions& out, QString& error) {
  out = StartupOptions();
  QStringList rest;
  for (int i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    auto value = [&](QString& to) {
      if (i + 1 >= args.size()) {
        error = a + QStringLiteral(" needs a value");
        return false;
      }
      to = args[++i];
      return true;
    };
    if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
      out.help = true;
    } else if (a == QLatin1String("--host")) {
      if (!value(out.host)) return 2;
    } else if (a == QLatin1String("--port")) {
      QString port;
      if (!value(port)) return 2;
      bool ok = false;
      const uint n = port.toUInt(&ok);
      if (!ok || n == 0 || n > 0xFFFF) {
        error = QStringLiteral("--port needs a port number from 1 to 65535");
        return 2;
      }
      out.port = static_cast<uint16_t>(n);
    } else if (a == QLatin1String("--key-file")) {
      if (!value(out.keyFile)) return 2;
    } else if (a.startsWith(QLatin1String("--"))) {
      error = QStringLiteral("unknown option ") + a;
      return 2;
    } else {
      rest.append(a);
    }
  }
  out.arguments = rest;
  if (out.host.isEmpty()) {
    // The command line of old, as one text of at most 1023 characters. A port given with --port
    // wins over its port piece, and stays when it gives no host.
    const uint16_t portOption = out.port;
    SplitStartupCommandLine(rest.join(QLatin1Char(' ')).left(1023), out.host, out.port);
    if (portOption != 0 || out.host.isEmpty()) out.port = portOption;
  }
  return 0;
}

void SplitStartupCommandLine(const QString& line, QString& host, uint16_t& port) {
  const QStringList pieces = line.split(QRegularExpression(QStringLiteral("[ :,\\t]")), Qt::SkipEmptyParts);
  host = pieces.value(0);
  port = 0;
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
  if (host.trimmed().isEmpty()) return QString();
  const QString address =
      (port == 0 || port == kDefaultAdminPort) ? host : QStringLiteral("%1:%2").arg(host).arg(port);
  return address.size() > kMaxServerAddress ? QString() : address;
}

QString AddressWithPort(const QString& address, uint16_t port) {
  return ServerAddressFor(address.section(QLatin1Char(':'), 0, 0), port);
}
