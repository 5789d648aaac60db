// SheetRunner: how the settings sheets and their dialogs run modally. Every modal run and every file
// choice goes through here, so that tests (and the gallery) answer them in place of a person: a hook
// set with ScopedModalHook receives the dialog, may drive it, and gives the result.
#pragma once
#include <QString>
#include <functional>

class QDialog;
class QWidget;

// Runs the dialog modally (or hands it to the hook); the dialog's result code.
int RunModal(QDialog& dialog);
// An existing file chosen by the administrator, starting at suggested; empty when cancelled.
QString ChooseExistingFile(QWidget* parent, const QString& caption, const QString& suggested);

// Installs hooks for its lifetime (the previous ones come back afterwards).
class ScopedModalHook {
 public:
  using DialogHook = std::function<int(QDialog&)>;
  using FileHook = std::function<QString(const QString& suggested)>;
  explicit ScopedModalHook(DialogHook dialogs, FileHook files = nullptr);
  ~ScopedModalHook();
  ScopedModalHook(const ScopedModalHook&) = delete;
  ScopedModalHook& operator=(const ScopedModalHook&) = delete;

 private:
  DialogHook m_savedDialogs;
  FileHook m_savedFiles;
};
