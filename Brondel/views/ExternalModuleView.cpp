// ExternalModuleView: external modules (see the header).
#include "Brondel/views/ExternalModuleView.h"

#include <QMenu>
#include <QSysInfo>
#include <cstdlib>
#include <cstring>

#include "Brondel/app/CMainFrame.h"
#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/dialogs/DialogAddExtModule.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "ExtModuleBase.h"

ExternalModuleView::ExternalModuleView(QWidget* parent) : RecordListView(parent) {
  SetColumns({{"Name", 100, Qt::AlignLeft, true},
              {"Executable File Path", 180, Qt::AlignLeft},
              {"Command Line Parameters", 190, Qt::AlignLeft}});
}

void ExternalModuleView::FillCommandMenu(QMenu& menu) {
  AddMenuItems(
      menu,
      {{"&Add a module\tIns", kAdd}, {"&Delete modules\tDel", kDelete}, {"Change path settings", kChange}});
}

bool ExternalModuleView::CommandEnabled(int command) const {
  // kChange is checked as if it were kProperties, so the menu item is enabled exactly when the
  // base class would enable Properties.
  return RecordListView::CommandEnabled(command == kChange ? int(kProperties) : command);
}

bool ExternalModuleView::ServerOnThisMachine() const {
  // A value given through SetServerOnThisMachine wins. With m_local still -1 the answer is worked
  // out again on every call and never stored.
  if (m_local >= 0) return m_local == 1;
  // Only a CMainFrame top-level window knows the server address; any other window means "not
  // local".
  const auto* frame = qobject_cast<const CMainFrame*>(window());
  if (!frame) return false;
  std::string host;
  uint16_t port = 0;
  // Only the host part is used; the parsed port is ignored.
  ParseServerAddress(frame->ServerAddress().toLocal8Bit().constData(), host, port);
  const QString name = QString::fromStdString(host);
  if (name.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  if (name.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) == 0) return true;
  return name.startsWith(QStringLiteral("127.")) || name == QStringLiteral("::1");
}

int ExternalModuleView::ListRecords(GenericDatabaseItemArray& list) {
  return Stub()->ListExternalModules(list);
}

void ExternalModuleView::FillRow(int row, GenericDatabaseItem& record) {
  auto& r = static_cast<ExtModuleBaseItem&>(record);
  SetCell(row, 0, FieldText(r.USER));
  SetCell(row, 1, FieldText(r.MODULEPATH));
  SetCell(row, 2, FieldText(r.CMDLINE));
}

bool ExternalModuleView::RunCommand(int command) {
  // While disconnected, every command counts as handled but does nothing.
  if (!IsConnected()) return true;
  switch (command) {
    case kAdd: Add(); break;
    case kProperties:
    // Shift+Enter (kProperties) and the menu's kChange both run the same path dialog.
    case kChange: Change(); break;
    case kDelete:
      DeleteSelected<ExtModuleBaseItem>(
          [this](ExtModuleBaseItem& r) { return Stub()->DeleteExternalModule(r.USER ? r.USER : ""); });
      break;
    default: return false;
  }
  return true;
}

void ExternalModuleView::Add() {
  // The first argument is false here and true in Change. The second lets the dialog know whether
  // the server's files are on this machine.
  DialogAddExtModule dialog(false, ServerOnThisMachine(), Ui(), this);
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  SmartRef<ExtModuleBaseItem> item(new ExtModuleBaseItem());
  SetField(&item->USER, dialog.Name());
  SetField(&item->MODULEPATH, dialog.Path());
  SetField(&item->CMDLINE, dialog.Parameters());
  // The flag word is cleared and AfterRead runs only after every text field is set, so the item is
  // complete before it is sent.
  item->FLAG = 0;
  item->AfterRead();
  AddRecord(
      item, [&] { return Stub()->AddExternalModule(item.Get()); }, 1447);
}

void ExternalModuleView::Change() {
  // The selection is copied into a list of references before the dialog opens, so the edit applies
  // to what was selected at this moment.
  const std::vector<SmartRef<ExtModuleBaseItem>> chosen = SelectedRecords<ExtModuleBaseItem>();
  if (chosen.empty()) return;
  DialogAddExtModule dialog(true, ServerOnThisMachine(), Ui(), this);
  // One selected module fills the dialog with its own values. Several show "Selected Items" with
  // an empty path and empty parameters.
  if (chosen.size() == 1) {
    dialog.SetValues(FieldText(chosen[0]->USER), FieldText(chosen[0]->MODULEPATH),
                     FieldText(chosen[0]->CMDLINE));
  } else {
    dialog.SetValues(tr("Selected Items"), QString(), QString());
  }
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  UpdateRecords<ExtModuleBaseItem>(
      chosen,
      [&](ExtModuleBaseItem& r) {
        // Only the path and parameters change; USER stays as it is, so every chosen module
        // receives the same two values from the dialog.
        SetField(&r.MODULEPATH, dialog.Path());
        SetField(&r.CMDLINE, dialog.Parameters());
      },
      [this](ExtModuleBaseItem& r) { return Stub()->UpdateExternalModule(&r); });
}
