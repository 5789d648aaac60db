// KitPrompter: the kit's message boxes.
#include "Kettrane/dialog/KitPrompter.h"

#include <QCoreApplication>
#include <QMessageBox>

#include "Kettrane/core/KitStrings.h"

// Every kit text is translated in the one context "Kettrane", so translation files hold them under
// that name.
QString KitTr(const char* text) { return QCoreApplication::translate("Kettrane", text); }

QString KitTr(int stringId) { return KitTr(KitText(stringId)); }

void QtKitPrompter::Show(QWidget* parent, const KitMessage& message) {
  // Information and Question keep their own icons; any other KitIcon value shows as Critical.
  const QMessageBox::Icon icon = message.icon == KitIcon::Information ? QMessageBox::Information
                                 : message.icon == KitIcon::Question  ? QMessageBox::Question
                                                                      : QMessageBox::Critical;
  QMessageBox box(icon, KitTr(message.caption), KitTr(message.textId), QMessageBox::Ok, parent);
  box.exec();
}

bool QtKitPrompter::Ask(QWidget* parent, const QString& text, const QString& caption) {
  QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
  // No is the default button, so pressing Enter answers No.
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}
