// SheetRunner: modal runs and file choices with test hooks (see the header).
#include "Brondel/sheets/SheetRunner.h"

#include <QDialog>
#include <QFileDialog>

namespace {
// Function-local statics hold the single installed hook of each kind. An empty std::function
// counts as no hook, so RunModal and ChooseExistingFile then fall through to the real dialogs.
ScopedModalHook::DialogHook& DialogHookSlot() {
  static ScopedModalHook::DialogHook hook;
  return hook;
}
ScopedModalHook::FileHook& FileHookSlot() {
  static ScopedModalHook::FileHook hook;
  return hook;
}
}  // namespace

int RunModal(QDialog& dialog) {
  if (DialogHookSlot()) return DialogHookSlot()(dialog);
  return dialog.exec();
}

QString ChooseExistingFile(QWidget* parent, const QString& caption, const QString& suggested) {
  if (FileHookSlot()) return FileHookSlot()(suggested);
  return QFileDialog::getOpenFileName(parent, caption, suggested);
}

// The previous hooks are moved into the members before the new ones are stored, so nested scopes
// restore in reverse order. A files argument left at nullptr clears any outer file hook for this
// scope, and file choices then reach the real QFileDialog.
ScopedModalHook::ScopedModalHook(DialogHook dialogs, FileHook files)
    : m_savedDialogs(std::move(DialogHookSlot())), m_savedFiles(std::move(FileHookSlot())) {
  DialogHookSlot() = std::move(dialogs);
  FileHookSlot() = std::move(files);
}

ScopedModalHook::~ScopedModalHook() {
  DialogHookSlot() = std::move(m_savedDialogs);
  FileHookSlot() = std::move(m_savedFiles);
}
