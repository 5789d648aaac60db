// The console's translations (see the header).
#include "Brondel/app/ConsoleTranslations.h"

#include <QCoreApplication>
#include <QTranslator>

bool LoadConsoleTranslation(QCoreApplication& app, QTranslator& translator, const QLocale& locale) {
  const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/translations");
  // Looks in that folder for a file matching the locale's languages. Returns false when none
  // loads, and the built-in texts remain.
  if (!translator.load(locale, QStringLiteral("brondel"), QStringLiteral("_"), folder)) return false;
  // The translator is installed by address, so it must outlive its use by the application.
  return app.installTranslator(&translator);
}
