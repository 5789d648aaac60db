// The console's translations: Qt translation files "brondel_<language>.qm" from the "translations"
// folder beside the program (never from the current folder); without one the built-in texts stay.
#pragma once
#include <QLocale>

class QCoreApplication;
class QTranslator;

// True when a translation for the locale was loaded and installed.
bool LoadConsoleTranslation(QCoreApplication& app, QTranslator& translator,
                            const QLocale& locale = QLocale());
