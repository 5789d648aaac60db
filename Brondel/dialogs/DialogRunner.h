// DialogRunner: how the views run their modal dialogs and ask for a file to read or write.
// By default a dialog runs its own modal loop and the file comes from the platform's file dialog;
// tests install hooks that fill the dialog's controls and accept or reject it, and answer the file
// question, so that nothing blocks.
#pragma once
#include <QDialog>
#include <QString>
#include <functional>

class DialogRunner {
 public:
  // Runs the dialog; QDialog::Accepted or QDialog::Rejected.
  using ExecHook = std::function<int(QDialog& dialog)>;
  // The chosen file's path, or empty when cancelled; filter as for QFileDialog.
  using FileHook = std::function<QString(const QString& filter)>;

  static int Exec(QDialog& dialog);
  static QString OpenFile(QWidget* parent, const QString& caption, const QString& filter,
                          const QString& defaultSuffix);
  // A file to write (overwrite asked for), starting at the name given; the same hook answers it.
  static QString SaveFile(QWidget* parent, const QString& caption, const QString& filter,
                          const QString& defaultSuffix, const QString& name);

  // Installs hooks for one scope and puts the previous ones back at its end.
  class ScopedHooks {
   public:
    ScopedHooks(ExecHook exec, FileHook file);
    ~ScopedHooks();
    ScopedHooks(const ScopedHooks&) = delete;
    ScopedHooks& operator=(const ScopedHooks&) = delete;

   private:
    ExecHook m_exec;
    FileHook m_file;
  };

 private:
  static ExecHook& ExecSlot();
  static FileHook& FileSlot();
};
