// The console's command line. Options: --host H, --port P, --key-file F (the administration-link key;
// default: the installation's key file), -h or --help; a value follows its option as the next word or
// after '=' (--port=2501). Other arguments form the command line of old: split at blanks, colons,
// commas and tabs, its first piece presets the server host and its second the port; when it gives no
// host and is exactly one argument, that argument is an IPv4 address in hexadecimal.
// --port without a host goes with the server the console would preset (the last one, or localhost).
#pragma once
#include <QString>
#include <QStringList>
#include <cstdint>

constexpr uint16_t kDefaultAdminPort = 2417;
constexpr int kMaxServerAddress = 255;

struct StartupOptions {
  QString host;           // from --host or the first piece
  uint16_t port = 0;      // from --port, else the second piece (the default when there is a host); 0: none
  QString keyFile;        // empty: the installation's key file
  QStringList arguments;  // the arguments of the command line of old
  bool help = false;
};

// 0 parsed, 2 a usage error (message in error).
int ParseConsoleArguments(const QStringList& args, StartupOptions& out, QString& error);
// Splits a command line of old: first piece host, second port (missing or 0: the default).
void SplitStartupCommandLine(const QString& line, QString& host, uint16_t& port);
// The hexadecimal digits (either case) of an IPv4 address, most significant byte first, as
// "a.b.c.d"; reading stops at the first other character.
QString HexAddress(const QString& text);
// The server address for a host and port: the host alone for port 0 or 2417, else "host:port"; an
// empty text for a blank host or one whose address would exceed 255 characters.
QString ServerAddressFor(const QString& host, uint16_t port);
// The address with its port replaced: the host part of address (up to a colon) with port, as
// ServerAddressFor makes it.
QString AddressWithPort(const QString& address, uint16_t port);
