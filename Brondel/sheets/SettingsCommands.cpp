// The main window's settings commands (see the header).
#include "Brondel/sheets/SettingsCommands.h"

#include <QSysInfo>
#include <QUrl>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/sheets/DialogDomainAliasesEditor.h"
#include "Brondel/sheets/DialogHeaderRules.h"
#include "Brondel/sheets/OptionModeSheet.h"
#include "Brondel/sheets/OptionSheet.h"
#include "Brondel/sheets/SPAMPropertiesSheet.h"
#include "Brondel/sheets/SettingsFields.h"
#include "Brondel/sheets/SheetRunner.h"

namespace {

// These are the command ids RunSettingsSheet dispatches on.
enum : int {
  kGeneralSettings = 1419,
  kDomainAliases = 1420,
  kHeaderFilters = 1422,
  kSecuritySettings = 1423,
  kConnectionSettings = 1424,
};

void ConnectHelp(PropertySheet& sheet, ConsoleUi& ui) {
  // The sheet is the connection's context, so the connection ends with the sheet; ui is captured
  // by reference and must outlive it.
  QObject::connect(&sheet, &PropertySheet::helpRequested, &sheet, [&ui] { ui.OpenManual(); });
}

void GeneralSettings(ControlRecord& record, ConsoleUi& ui, QWidget* parent) {
  OptionSheet sheet(record, ui, parent);
  ConnectHelp(sheet, ui);
  sheet.AddPages();
  if (RunModal(sheet) == QDialog::Accepted) {
    // Each save reports its own failure; the filters go even when the settings were refused.
    record.SaveSettings();
    record.SaveFilters();
    return;
  }
  // Cancel reloads instead of restoring a snapshot; LoadFilters runs only when LoadSettings(true)
  // returns false.
  if (!record.LoadSettings(true)) record.LoadFilters();
}

void DomainAliases(ControlRecord& record, ConsoleUi& ui, QWidget* parent) {
  DialogDomainAliasesEditor editor(ui, parent);
  editor.SetCanonicalName(SettingText(record.Settings()->DomainName));
  // The editor works on a copy, so the record's domains change only when the editor is accepted.
  editor.Archive().CopyFrom(record.ClassifiedDomains());
  editor.Fill();
  if (RunModal(editor) != QDialog::Accepted) return;
  // The record takes the edits before the server call, so it keeps them even when the server
  // refuses them.
  record.ClassifiedDomains().CopyFrom(editor.Archive());
  StoreTextBlankRule(record.Settings()->DomainName, editor.CanonicalName());
  ServerStub* stub = record.Stub();
  int rc;
  {
    // The wait indicator lives only for the server call's block.
    ScopedWait wait(&ui);
    rc = stub->SetClassifiedDomains(record.ClassifiedDomains());
  }
  // A negative return or a nonzero last status counts as failure, and then the settings are not
  // saved.
  if (rc < 0 || stub->LastStatus() != 0) {
    MessageBoxById(ui, kStrCannotModifySettings, parent, 0, QMessageBox::Critical);
    return;
  }
  record.SaveSettings();
}

void HeaderRules(ControlRecord& record, ConsoleUi& ui, QWidget* parent) {
  DialogHeaderRules dialog(ui, record.HeaderRules(), parent);
  if (RunModal(dialog) != QDialog::Accepted) return;
  // A true return from SaveHeaderRules is reported as an error.
  if (record.SaveHeaderRules(dialog.Output()))
    MessageBoxById(ui, kStrCannotDownload, parent, 0, QMessageBox::Critical);
}

void SecuritySettings(ControlRecord& record, ConsoleUi& ui, QWidget* parent, bool serverIsLocal) {
  SPAMPropertiesSheet sheet(record, ui, parent);
  sheet.SetServerIsLocal(serverIsLocal);
  sheet.AddPages();
  // Run has already restored the snapshot on any end but OK, so a cancel needs nothing more here.
  if (sheet.Run() != QDialog::Accepted) return;
  record.SaveSettings();
  record.SaveFilters();
}

}  // namespace

bool ServerIsLocal(const QString& serverAddress) {
  QString host = serverAddress.trimmed();
  const int colon = host.lastIndexOf(QLatin1Char(':'));
  // The port is cut only when there is exactly one colon: "host:8080" becomes "host", while "::1"
  // and "[::1]:80" have more colons and stay whole.
  if (colon > 0 && host.count(QLatin1Char(':')) == 1) host = host.left(colon);
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  if (host.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) == 0) return true;
  // Any address starting with "127." counts as loopback.
  return host.startsWith(QLatin1String("127.")) || host == QLatin1String("::1") ||
         host == QLatin1String("[::1]");
}

bool RunSettingsSheet(int command, ControlRecord& record, ConsoleUi& ui, QWidget* parent,
                      const QString& serverAddress) {
  // Header rules are handled before the settings check because they do not use Settings().
  if (command == kHeaderFilters) {
    HeaderRules(record, ui, parent);
    return true;
  }
  // Every other command edits the settings record, so without one no sheet runs and false is
  // returned.
  if (!record.Settings()) return false;
  switch (command) {
    case kGeneralSettings: GeneralSettings(record, ui, parent); return true;
    case kDomainAliases: DomainAliases(record, ui, parent); return true;
    case kSecuritySettings: SecuritySettings(record, ui, parent, ServerIsLocal(serverAddress)); return true;
    case kConnectionSettings: {
      OptionModeSheet wizard(record, ui, parent);
      // The wizard's result is not used here.
      wizard.Run();
      return true;
    }
    default: return false;
  }
}
