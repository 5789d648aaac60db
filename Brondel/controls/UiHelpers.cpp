// Small helpers of the console's dialogs and views (see the header).
#include "Brondel/controls/UiHelpers.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QStandardItemModel>
#include <QWidget>

#include "Brondel/client/ConsoleStrings.h"

QString LoadStringOrUnknownQ(int id) {
  // The string-table text is the source text for translate in context "Brondel", so an id with no
  // translation still shows the table's own text.
  return QCoreApplication::translate("Brondel", LoadStringOrUnknown(id));
}

QWidget* FindControl(const QWidget* window, int id) {
  if (!window) return nullptr;
  // findChild searches the whole subtree, not only direct children, and returns the first widget
  // whose objectName is the id in decimal; for example, id 1004 matches "1004", the name
  // SetControlId gives.
  return window->findChild<QWidget*>(QString::number(id));
}

void SetControlId(QWidget* widget, int id) { widget->setObjectName(QString::number(id)); }

void EnableControlList(const QWidget* window, std::initializer_list<int> ids, bool enable) {
  for (int id : ids) {
    // An id with no control is skipped, so a list may name controls that a given dialog lacks.
    if (QWidget* w = FindControl(window, id)) w->setEnabled(enable);
  }
}

void ComboAddStrings(const QStringList& strings, QComboBox* combo) { combo->addItems(strings); }

void ComboGetStrings(const QComboBox* combo, QStringList& strings) {
  // Appends to whatever strings already holds; it is not cleared first.
  for (int i = 0; i < combo->count(); ++i) strings.append(combo->itemText(i));
}

void ComboSelectByData(QComboBox* combo, const QVariant& value) {
  // findData gives -1 when no item matches, and index -1 leaves the combo with no current item.
  combo->setCurrentIndex(combo->findData(value));
}

void ListBoxSelectByData(QListWidget* list, const QVariant& value, bool multiple) {
  QListWidgetItem* found = nullptr;
  for (int i = 0; i < list->count() && !found; ++i) {
    if (list->item(i)->data(Qt::UserRole) == value) found = list->item(i);
  }
  // Without multiple, the old selection is cleared even when nothing matches, so the list ends up
  // unselected.
  if (!multiple) list->clearSelection();
  if (found) found->setSelected(true);
}

void ListViewDeleteByData(QStandardItemModel* model, const QVariant& value) {
  // Walks from the last row up, so a removal does not shift rows still to be visited; every
  // matching row goes, not only the first.
  for (int row = model->rowCount() - 1; row >= 0; --row) {
    if (model->index(row, 0).data(Qt::UserRole) == value) model->removeRow(row);
  }
}

void FormatUserAtHost(QString& out, const QString& user, const QString& host) {
  // A user of only white space counts as blank; the host is appended untrimmed.
  if (user.trimmed().isEmpty()) return;
  out += user;
  if (!host.trimmed().isEmpty()) out += QLatin1Char('@') + host;
}

void SetWidthInCharacters(QWidget* widget, int characters) {
  // For example, an average character width of 7 pixels and 40 characters give a minimum width of
  // 280.
  widget->setMinimumWidth(widget->fontMetrics().averageCharWidth() * characters);
}

void WriteOctetEdits(const uint8_t bytes[4], const int ids[4], const QWidget* window) {
  for (int i = 0; i < 4; ++i) {
    if (auto* edit = qobject_cast<QLineEdit*>(FindControl(window, ids[i]))) {
      edit->setText(QString::number(bytes[i]));
    }
  }
}

bool ReadOctetEdits(const QWidget* window, const int ids[4], uint8_t bytes[4], bool& allEmpty) {
  // The bytes are collected in a local copy, so a failed read leaves the caller's bytes and
  // allEmpty untouched.
  uint8_t read[4] = {};
  bool empty = true;
  for (int i = 0; i < 4; ++i) {
    auto* edit = qobject_cast<QLineEdit*>(FindControl(window, ids[i]));
    // A control that is missing or is not a QLineEdit reads like an empty edit.
    const QString text = edit ? edit->text().trimmed() : QString();
    if (text.isEmpty()) continue;
    empty = false;
    bool ok = false;
    const unsigned value = text.toUInt(&ok);
    // toUInt fails on signs or non-digits; "300" parses but is 256 or more, so it fails too. Only
    // the offending edit is cleared, and the edits before it keep their text.
    if (!ok || value >= 256) {
      if (edit) edit->clear();
      return false;
    }
    read[i] = static_cast<uint8_t>(value);
  }
  for (int i = 0; i < 4; ++i) bytes[i] = read[i];
  allEmpty = empty;
  return true;
}
