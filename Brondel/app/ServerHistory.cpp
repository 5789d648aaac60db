// The console's per-user values (see the header).
#include "Brondel/app/ServerHistory.h"

// Each call opens a new QSettings on the same organisation and application, so a value written
// through one is read through the next.
QSettings ConsoleSettingsStore() { return QSettings(QStringLiteral("Quorvex3"), QStringLiteral("Brondel")); }

QString CutAtBlank(const QString& text) {
  for (int i = 0; i < text.size(); ++i) {
    // Example: "mailhost 25" gives "mailhost", and a text that starts with a blank gives an empty
    // text.
    if (text[i].unicode() < u'!') return text.left(i);
  }
  return text;
}

QString LoadLastServer() {
  QSettings settings = ConsoleSettingsStore();
  return CutAtBlank(settings.value(QStringLiteral("Remote")).toString());
}

void SaveLastServer(const QString& address) {
  if (address.isEmpty()) return;
  QSettings settings = ConsoleSettingsStore();
  settings.setValue(QStringLiteral("Remote"), address);
}

QStringList LoadServerHistory() {
  QSettings settings = ConsoleSettingsStore();
  QStringList servers;
  for (int i = 0; i < kMaxRecentServers; ++i) {
    const QString key = QStringLiteral("MRU%1").arg(i);
    // A missing slot is skipped rather than ending the loop, so gaps in the MRU numbering close up
    // in the returned list.
    if (!settings.contains(key)) continue;
    const QString value = CutAtBlank(settings.value(key).toString());
    if (!value.isEmpty()) servers.append(value);
  }
  return servers;
}

void SaveServerHistory(const QStringList& servers) {
  QSettings settings = ConsoleSettingsStore();
  // Slots past the list's length are not touched and keep whatever they held before.
  for (int i = 0; i < kMaxRecentServers && i < servers.size(); ++i) {
    settings.setValue(QStringLiteral("MRU%1").arg(i), servers[i]);
  }
}
