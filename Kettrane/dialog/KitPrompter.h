// KitPrompter: the kit's message boxes behind a small interface, so the dialog's tests answer them
// without a blocking box. QtKitPrompter shows real QMessageBoxes; the texts go through the translator.
#pragma once
#include <QString>

#include "Kettrane/core/KitSubmit.h"

class QWidget;

class KitPrompter {
 public:
  virtual ~KitPrompter() = default;
  // A message box with one OK button.
  virtual void Show(QWidget* parent, const KitMessage& message) = 0;
  // A question with Yes and No; true for Yes.
  virtual bool Ask(QWidget* parent, const QString& text, const QString& caption) = 0;
};

class QtKitPrompter : public KitPrompter {
 public:
  void Show(QWidget* parent, const KitMessage& message) override;
  bool Ask(QWidget* parent, const QString& text, const QString& caption) override;
};

// A text of the kit's string table, or a caption, translated.
QString KitTr(const char* text);
QString KitTr(int stringId);
