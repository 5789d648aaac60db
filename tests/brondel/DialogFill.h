// DialogFill: what the console's dialog tests share: a control found by its id, OK pressed as a user
// presses it, a text typed into a field key by key, and a dialog hook that types texts into line edits
// (and clicks a radio button) then presses OK.
#pragma once
#include <QAbstractSpinBox>
#include <QDialog>
#include <QLineEdit>
#include <QRadioButton>
#include <QString>
#include <QTest>
#include <utility>
#include <vector>

#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DialogRunner.h"

template <class T>
T* Find(QWidget* window, int id) {
  return qobject_cast<T*>(FindControl(window, id));
}

// accept() runs the dialog's own checks; true when they let it close.
inline bool PressOk(QDialog& d) {
  d.setResult(QDialog::Rejected);
  d.accept();
  return d.result() == QDialog::Accepted;
}

// Types a text key by key over a field's own, as the administrator would, and leaves the field (a
// number edit then takes what it shows).
inline void TypeInto(QWidget* field, const QString& text) {
  if (auto* spin = qobject_cast<QAbstractSpinBox*>(field)) {
    spin->selectAll();
    QTest::keyClicks(spin, text);
    spin->interpretText();
  } else if (auto* edit = qobject_cast<QLineEdit*>(field)) {
    edit->selectAll();
    QTest::keyClicks(edit, text);
  }
}

// Clicks the radio button (when given), types into the line edits by id and presses OK; the hook
// gives the dialog's result.
inline DialogRunner::ExecHook Fill(std::vector<std::pair<int, QString>> texts, int radio = 0) {
  return [texts, radio](QDialog& d) {
    if (radio) Find<QRadioButton>(&d, radio)->click();
    for (const auto& [id, text] : texts) {
      QLineEdit* edit = Find<QLineEdit>(&d, id);
      edit->setText(text);
      emit edit->textEdited(text);
    }
    PressOk(d);
    return d.result();
  };
}
