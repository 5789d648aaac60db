// DocumentsView: the document library (see the header).
#include "Brondel/views/DocumentsView.h"

#include <QMenu>
#include <QUrl>
#include <cstring>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/DlgDocumentInfo.h"
#include "MailServiceItems.h"

DocumentsView::DocumentsView(QWidget* parent) : RecordListView(parent) {
  SetColumns({{"Document Name", 120, Qt::AlignLeft, true},
              {"Comments", 140, Qt::AlignLeft},
              {"Valid", 80, Qt::AlignLeft}});
}

void DocumentsView::FillCommandMenu(QMenu& menu) {
  AddMenuItems(menu, {{"&Add a document\tIns", kAdd},
                      {"&Delete documents\tDel", kDelete},
                      {nullptr, 0},
                      {"Update the document ", kUpdate}});
}

bool DocumentsView::CommandEnabled(int command) const {
  // Update does not defer to the base class: it needs only a live connection and at least one
  // selected row.
  if (command == kUpdate) return IsConnected() && FirstSelectedRow() >= 0;
  // This view has no Properties command, so kProperties is always disabled; every other command is
  // enabled exactly when the base class enables it.
  return command != kProperties && RecordListView::CommandEnabled(command);
}

int DocumentsView::ListRecords(GenericDatabaseItemArray& list) { return Stub()->ListDocuments(list); }

void DocumentsView::FillRow(int row, GenericDatabaseItem& record) {
  auto& r = static_cast<DocumentItem&>(record);
  SetCell(row, 0, FieldText(r.NAME));
  SetCell(row, 1, FieldText(r.REMARK));
  SetCell(row, 2, r.HasContent ? QStringLiteral("Y") : QStringLiteral("N"));
}

bool DocumentsView::RunCommand(int command) {
  // While disconnected, every command counts as handled but does nothing, so no dialog opens
  // without a server to send to.
  if (!IsConnected()) return true;
  switch (command) {
    case kAdd: Add(); break;
    case kDelete:
      DeleteSelected<DocumentItem>(
          [this](DocumentItem& r) { return Stub()->DeleteDocument(r.NAME ? r.NAME : ""); });
      break;
    case kUpdate: Update(); break;
    default: return false;
  }
  return true;
}

void DocumentsView::Add() {
  DlgDocumentInfo dialog(this);
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  // A new document has no content until its address receives a message.
  SmartRef<DocumentItem> item(new DocumentItem());
  // strdup makes heap copies that the item's char fields then hold. The name is lower-cased before
  // the copy, so "Price List" is stored and sent as "price list".
  item->NAME = strdup(dialog.Name().toLower().toLocal8Bit().constData());
  item->REMARK = strdup(dialog.Description().toLocal8Bit().constData());
  // The lambda captures item by reference and sends only the name and comment, since a new
  // document has no content to send.
  AddRecord(
      item, [&] { return Stub()->AddDocument(item->NAME, item->REMARK); }, 1449);
}

void DocumentsView::Update() {
  const int row = FirstSelectedRow();
  if (row < 0) return;
  // The name comes from the displayed cell in column 0, not from the record, so it is the text the
  // user sees.
  const QString name = Cell(row, 0);
  const ConsoleSettings* settings = Record()->Settings();
  const QString domain = settings ? FieldText(settings->DomainName) : QString();
  // Without the site's domain there is no address to write to.
  if (name.isEmpty() || domain.trimmed().isEmpty()) return;
  if (ConsoleUi* ui = Ui()) ui->OpenOrSay(QUrl(QStringLiteral("mailto:") + name + QLatin1Char('@') + domain));
}
