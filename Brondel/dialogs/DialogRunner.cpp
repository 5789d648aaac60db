// DialogRunner: modal runs and file questions of the views (see the header).
#include "Brondel/dialogs/DialogRunner.h"

#include <QFileDialog>

// The hook lives in a function-local static, so it is built on first use and shared by every call.
// An empty std::function here means no hook is installed.
DialogRunner::ExecHook& DialogRunner::ExecSlot() {
  static ExecHook hook;
  return hook;
}

DialogRunner::FileHook& DialogRunner::FileSlot() {
  static FileHook hook;
  return hook;
}

int DialogRunner::Exec(QDialog& dialog) {
  // When an exec hook is installed, it answers in place of the dialog's own modal loop. Without
  // one, dialog.exec() blocks until the dialog is closed.
  if (ExecSlot()) return ExecSlot()(dialog);
  return dialog.exec();
}

QString DialogRunner::OpenFile(QWidget* parent, const QString& caption, const QString& filter,
                               const QString& defaultSuffix) {
  // A file hook is given only the filter. Parent, caption and default suffix are then not used.
  if (FileSlot()) return FileSlot()(filter);
  QFileDialog dialog(parent, caption, QString(), filter);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setDefaultSuffix(defaultSuffix);
  // A cancelled dialog, and an accepted dialog with no selection, both give an empty string.
  // Callers read an empty string as "no file".
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
  return dialog.selectedFiles().constFirst();
}

QString DialogRunner::SaveFile(QWidget* parent, const QString& caption, const QString& filter,
                               const QString& defaultSuffix, const QString& name) {
  // The same file hook answers both OpenFile and SaveFile, so a hook cannot tell the two apart
  // except by the filter.
  if (FileSlot()) return FileSlot()(filter);
  // The name is passed as QFileDialog's starting directory argument, so the dialog opens at it.
  QFileDialog dialog(parent, caption, name, filter);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDefaultSuffix(defaultSuffix);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
  return dialog.selectedFiles().constFirst();
}

// std::exchange puts the new hook into the slot and keeps the previous one in the member. This
// lets nested scopes restore their hooks in reverse order.
DialogRunner::ScopedHooks::ScopedHooks(ExecHook exec, FileHook file)
    : m_exec(std::exchange(ExecSlot(), std::move(exec))), m_file(std::exchange(FileSlot(), std::move(file))) {}

// The hooks that were in force at construction are put back, even if some other code replaced the
// slots during the scope.
DialogRunner::ScopedHooks::~ScopedHooks() {
  ExecSlot() = std::move(m_exec);
  FileSlot() = std::move(m_file);
}
