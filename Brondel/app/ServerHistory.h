// The console's per-user values (QSettings, organisation "Quorvex3", application "Brondel"): the last
// server connected to ("Remote") and the recent-server list ("MRU0" to "MRU9", in order).
#pragma once
#include <QSettings>
#include <QString>
#include <QStringList>

constexpr int kMaxRecentServers = 10;

QSettings ConsoleSettingsStore();
// A stored text ends at its first character below '!' (a blank or a control character).
QString CutAtBlank(const QString& text);
// "Remote", or an empty text.
QString LoadLastServer();
// Not written when empty.
void SaveLastServer(const QString& address);
QStringList LoadServerHistory();
// The first ten entries as "MRU0" onward.
void SaveServerHistory(const QStringList& servers);
