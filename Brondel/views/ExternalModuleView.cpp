// ExternalModuleView: external modules (see the header).
#include "Brondel/views/ExternalModuleView.h"

#include <QMenu>
#include <QSysInfo>
#include <cstdlib>
#include <cstring>

#include "Brondel/app/CMainFrame.h"
#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/dialogs/DialogAddExtModule.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "ExtModuleBase.h"

namespace {

constexpr int kStop = QMessageBox::Critical;
constexpr int kYesNo = QMessageBox::Yes | QMessageBox::No;

QString FromText(const char* text) { return text ? QString::fromLocal8Bit(text) : QString(); }

char* DupOrNone(const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  return bytes.trimmed().isEmpty() ? nullptr : strdup(bytes.constData());
}

void Replace(char** field, char* value) {
  std::free(*field);
  *field = value;
}

}  // namespace

ExternalModuleView::ExternalModuleView(QWidget* parent) : RecordListView(parent) {
  SetColumns({{"Name", 100, Qt::AlignLeft},
              {"Executable File Path", 180, Qt::AlignLeft},
              {"Command Line Parameters", 190, Qt::AlignLeft}});
}

void ExternalModuleView::FillCommandMenu(QMenu& menu) {
  for (const auto& [text, command] : {std::pair<const char*, int>{"&Add a module\tIns", kAdd},
                                      {"&Delete modules\tDel", kDelete},
                                      {"Change path settings", kChange}}) {
    QAction* action = menu.addAction(tr(text));
    action->setData(command);
    action->setEnabled(IsCommandEnabled(command));
  }
}

bool ExternalModuleView::CommandEnabled(int command) const {
  return RecordListView::CommandEnabled(command == kChange ? int(kProperties) : command);
}

bool ExternalModuleView::ServerOnThisMachine() const {
  if (m_local >= 0) return m_local == 1;
  const auto* frame = qobject_cast<const CMainFrame*>(window());
  if (!frame) return false;
  std::string host;
  uint16_t port = 0;
  ParseServerAddress(frame->ServerAddress().toLocal8Bit().constData(), host, port);
  const QString name = QString::fromStdString(host);
  if (name.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  if (name.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) == 0) return true;
  return name.startsWith(QStringLiteral("127.")) || name == QStringLiteral("::1");
}

int ExternalModuleView::FindRow(const GenericDatabaseItem* record) const {
  for (int row = 0; row < RowCount(); ++row) {
    if (RecordAt(row) == record) return row;
  }
  return -1;
}

int ExternalModuleView::AddRow(ExtModuleBaseItem* record) {
  const int row = AddRecordRow(record, FromText(record->USER), false);
  FillRow(row, record);
  SetCellBold(row, 0);
  return row;
}

void ExternalModuleView::FillRow(int row, ExtModuleBaseItem* r) {
  SetCell(row, 1, FromText(r->MODULEPATH));
  SetCell(row, 2, FromText(r->CMDLINE));
}

void ExternalModuleView::Refresh() {
  DeleteAllRows();
  if (!IsConnected()) return;
  GenericDatabaseItemArray list;
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = Stub()->ListExternalModules(list);
  }
  if (rc != 0 || Stub()->LastStatus() != 0) {
    Message(kStrCannotDownload, 0, kStop);
    return;
  }
  ShowRecords(list);
}

void ExternalModuleView::ShowRecords(const GenericDatabaseItemArray& list) {
  DeleteAllRows();
  for (GenericDatabaseItem* item : list) {
    item->AddRef();
    AddRow(static_cast<ExtModuleBaseItem*>(item));
  }
  SortRows();
}

bool ExternalModuleView::RunCommand(int command) {
  if (!IsConnected()) return true;
  switch (command) {
    case kAdd: Add(); break;
    case kProperties:
    case kChange: Change(); break;
    case kDelete: Delete(); break;
    default: return false;
  }
  return true;
}

void ExternalModuleView::Add() {
  DialogAddExtModule dialog(false, ServerOnThisMachine(), Ui(), this);
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  SmartRef<ExtModuleBaseItem> item(new ExtModuleBaseItem());
  Replace(&item->USER, DupOrNone(dialog.Name()));
  Replace(&item->MODULEPATH, DupOrNone(dialog.Path()));
  Replace(&item->CMDLINE, DupOrNone(dialog.Parameters()));
  item->FLAG = 0;
  item->AfterRead();
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = Stub()->AddExternalModule(item.Get());
  }
  if (rc != 0 || Stub()->LastStatus() != 0) {
    Message(1447, 0, kStop);
    return;
  }
  ExtModuleBaseItem* added = item.Detach();
  AddRow(added);
  SortRows();
  SelectRow(FindRow(added));
}

void ExternalModuleView::Change() {
  std::vector<SmartRef<ExtModuleBaseItem>> chosen;
  for (int row : SelectedRows()) {
    if (auto* r = static_cast<ExtModuleBaseItem*>(RecordAt(row))) {
      r->AddRef();
      chosen.emplace_back(r);
    }
  }
  if (chosen.empty()) return;
  DialogAddExtModule dialog(true, ServerOnThisMachine(), Ui(), this);
  if (chosen.size() == 1) {
    dialog.SetValues(FromText(chosen[0]->USER), FromText(chosen[0]->MODULEPATH),
                     FromText(chosen[0]->CMDLINE));
  } else {
    dialog.SetValues(tr("Selected Items"), QString(), QString());
  }
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  bool failed = false;
  ScopedWait wait(Record()->Feedback());
  for (const SmartRef<ExtModuleBaseItem>& r : chosen) {
    SmartRef<ExtModuleBaseItem> before(new ExtModuleBaseItem());
    before->CopyFrom(r.Get());
    Replace(&r->MODULEPATH, DupOrNone(dialog.Path()));
    Replace(&r->CMDLINE, DupOrNone(dialog.Parameters()));
    const int rc = Stub()->UpdateExternalModule(r.Get());
    if (rc != 0 || Stub()->LastStatus() != 0) {
      // The row keeps what the server still holds.
      r->CopyFrom(before.Get());
      failed = true;
      if (rc < 0) break;
      continue;
    }
    const int row = FindRow(r.Get());
    if (row >= 0) FillRow(row, r.Get());
  }
  if (failed) Message(1492, 0, kStop);
}

void ExternalModuleView::Delete() {
  if (Message(kStrDeleteQuestion, kStrAppCaption, QMessageBox::Question, kYesNo) != QMessageBox::Yes) return;
  std::vector<SmartRef<ExtModuleBaseItem>> chosen;
  for (int row : SelectedRows()) {
    if (auto* r = static_cast<ExtModuleBaseItem*>(RecordAt(row))) {
      r->AddRef();
      chosen.emplace_back(r);
    }
  }
  bool refused = false;
  ScopedWait wait(Record()->Feedback());
  for (const SmartRef<ExtModuleBaseItem>& r : chosen) {
    const int rc = Stub()->DeleteExternalModule(r->USER ? r->USER : "");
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
