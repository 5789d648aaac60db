// Small helpers every console dialog and view uses: translated string-table texts, controls found by
// their id (the objectName), combo boxes by item data, user@host texts and the four octet edits of an
// IPv4 address.
#pragma once
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>
#include <initializer_list>

class QComboBox;
class QListWidget;
class QStandardItemModel;
class QWidget;

// The string-table text of id, translated (context "Brondel"); "<unknown>" for an id without one.
QString LoadStringOrUnknownQ(int id);
// The child of window whose objectName is the decimal id; null when there is none.
QWidget* FindControl(const QWidget* window, int id);
// Gives a widget its control id.
void SetControlId(QWidget* widget, int id);
// Enables or disables each listed control that exists.
void EnableControlList(const QWidget* window, std::initializer_list<int> ids, bool enable);
void ComboAddStrings(const QStringList& strings, QComboBox* combo);
void ComboGetStrings(const QComboBox* combo, QStringList& strings);
// Selects the first entry whose item data equals value; none: no selection.
void ComboSelectByData(QComboBox* combo, const QVariant& value);
// Finds the first entry whose item data (Qt::UserRole) equals value (none: no selection); with
// multiple it joins the selection, else it becomes the selection.
void ListBoxSelectByData(QListWidget* list, const QVariant& value, bool multiple);
// Deletes every row whose first cell carries value as its item data (Qt::UserRole).
void ListViewDeleteByData(QStandardItemModel* model, const QVariant& value);
// Appends user and, when host is not blank, "@" and host; nothing when user is blank.
void FormatUserAtHost(QString& out, const QString& user, const QString& host);
// Gives the widget the minimum width that shows that many average characters of its font.
void SetWidthInCharacters(QWidget* widget, int characters);
// Writes each byte in decimal into its edit.
void WriteOctetEdits(const uint8_t bytes[4], const int ids[4], const QWidget* window);
// Reads the four edits (blanks trimmed; empty counts 0). A value of 256 or more empties that edit and
// the result is false; else the bytes in order, allEmpty set when all four were empty, and true.
bool ReadOctetEdits(const QWidget* window, const int ids[4], uint8_t bytes[4], bool& allEmpty);
