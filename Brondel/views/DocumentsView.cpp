// DocumentsView: the document library (see the header).
#include "Brondel/views/DocumentsView.h"

#include <QMenu>
#include <QUrl>
#include <cstring>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/DlgDocumentInfo.h"
#include "MailServiceItems.h"

namespace {

constexpr int kStop = QMessageBox::Critical;
constexpr int kYesNo = QMessageBox::Yes | QMessageBox::No;

QString FromText(const char* text) { return text ? QString::fromLocal8Bit(text) : QString(); }

}  // namespace

DocumentsView::DocumentsView(QWidget* parent) : RecordListView(parent) {
  SetColumns({{"Document Name", 120, Qt::AlignLeft},
              {"Comments", 140, Qt::AlignLeft},
              {"Valid", 80, Qt::AlignLeft}});
}

void DocumentsView::FillCommandMenu(QMenu& menu) {
  for (const auto& [text, command] : {std::pair<const char*, int>{"&Add a document\tIns", kAdd},
                                      {"&Delete documents\tDel", kDelete},
                                      {nullptr, 0},
                                      {"Update the document ", kUpdate}}) {
    if (!text) {
      menu.addSeparator();
      continue;
    }
    QAction* action = menu.addAction(tr(text));
    action->setData(command);
    action->setEnabled(IsCommandEnabled(command));
  }
}

bool DocumentsView::CommandEnabled(int command) const {
  if (command == kUpdate) return IsConnected() && FirstSelectedRow() >= 0;
  return command != kProperties && RecordListView::CommandEnabled(command);
}

int DocumentsView::FindRow(const GenericDatabaseItem* record) const {
  for (int row = 0; row < RowCount(); ++row) {
    if (RecordAt(row) == record) return row;
  }
  return -1;
}

int DocumentsView::AddRow(DocumentItem* record) {
  const int row = AddRecordRow(record, FromText(record->NAME), false);
  SetCell(row, 1, FromText(record->REMARK));
  SetCell(row, 2, record->HasContent ? QStringLiteral("Y") : QStringLiteral("N"));
  SetCellBold(row, 0);
  return row;
}

void DocumentsView::Refresh() {
  DeleteAllRows();
  if (!IsConnected()) return;
  GenericDatabaseItemArray list;
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = Stub()->ListDocuments(list);
  }
  if (rc != 0 || Stub()->LastStatus() != 0) {
    Message(1484, 0, kStop);
    return;
  }
  ShowRecords(list);
}

void DocumentsView::ShowRecords(const GenericDatabaseItemArray& list) {
  DeleteAllRows();
  for (GenericDatabaseItem* item : list) {
    item->AddRef();
    AddRow(static_cast<DocumentItem*>(item));
  }
  SortRows();
}

bool DocumentsView::RunCommand(int command) {
  if (!IsConnected()) return true;
  switch (command) {
    case kAdd: Add(); break;
    case kDelete: Delete(); break;
    case kUpdate: Update(); break;
    default: return false;
  }
  return true;
}

void DocumentsView::Add() {
  DlgDocumentInfo dialog(this);
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  const QByteArray name = dialog.Name().toLower().toLocal8Bit();
  const QByteArray remark = dialog.Description().toLocal8Bit();
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = Stub()->AddDocument(name.constData(), remark.constData());
  }
  if (rc != 0 || Stub()->LastStatus() != 0) {
    Message(1449, 0, kStop);
    return;
  }
  // A new document has no content until its address receives a message.
  SmartRef<DocumentItem> item(new DocumentItem());
  item->NAME = strdup(name.constData());
  item->REMARK = strdup(remark.constData());
  DocumentItem* added = item.Detach();
  AddRow(added);
  SortRows();
  SelectRow(FindRow(added));
}

void DocumentsView::Delete() {
  if (Message(kStrDeleteQuestion, kStrAppCaption, QMessageBox::Question, kYesNo) != QMessageBox::Yes) return;
  std::vector<SmartRef<DocumentItem>> chosen;
  for (int row : SelectedRows()) {
    if (auto* r = static_cast<DocumentItem*>(RecordAt(row))) {
      r->AddRef();
      chosen.emplace_back(r);
    }
  }
  bool refused = false;
  ScopedWait wait(Record()->Feedback());
  for (const SmartRef<DocumentItem>& r : chosen) {
    const int rc = Stub()->DeleteDocument(r->NAME ? r->NAME : "");
    if (rc != 0 || Stub()->LastStatus() != 0) {
      refused = true;
      if (rc < 0) break;
      continue;
    }
    const int row = FindRow(r.Get());
    if (row >= 0) RemoveRow(row);
  }
  if (refused) Message(1469, 0, kStop);
}

void DocumentsView::Update() {
  const int row = FirstSelectedRow();
  if (row < 0) return;
  const QString name = Cell(row, 0);
  const ConsoleSettings* settings = Record()->Settings();
  const QString domain = settings ? FromText(settings->DomainName) : QString();
  // Without the site's domain there is no address to write to.
  if (name.isEmpty() || domain.trimmed().isEmpty()) return;
  if (ConsoleUi* ui = Ui()) ui->OpenUrl(QUrl(QStringLiteral("mailto:") + name + QLatin1Char('@') + domain));
}
