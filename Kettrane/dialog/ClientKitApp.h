// ClientKitApp: the kit's start. The menu commands run without a display; otherwise the translation
// for the system's language is loaded (only from beside the program) and the dialog is shown.
#pragma once
#include <QString>

class QTranslator;

class ClientKitApp {
 public:
  // The whole program: the command line, then the dialog. The exit code.
  static int Run(int argc, char** argv);

  // Loads the first of the kit's translation files found for the locale (see KitTranslationFiles)
  // into the translator; the file's path, or "" when none was loaded.
  static QString LoadTranslation(QTranslator& translator, const QString& programFolder,
                                 const QString& localeName);
};
