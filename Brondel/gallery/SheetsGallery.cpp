// The settings sheets, the wizard and their dialogs for brondel-gallery (see the header).
#include "Brondel/gallery/GalleryPicture.h"
#include "Brondel/gallery/SheetsGallery.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/sheets/CFilenameFilterDlg.h"
#include "Brondel/sheets/CSetSizeDlg.h"
#include "Brondel/sheets/DialogDomainAliasesEditor.h"
#include "Brondel/sheets/DialogEditIPFilter.h"
#include "Brondel/sheets/DialogHeaderRules.h"
#include "Brondel/sheets/OptionModeSheet.h"
#include "Brondel/sheets/OptionSheet.h"
#include "Brondel/sheets/SPAMPropertiesSheet.h"

namespace {

// A record as a site would send it, with a few values in every page.
void FillFixture(ControlRecord& record) {
  auto settings = std::make_unique<ConsoleSettings>();
  settings->SetDefaults();
  auto set = [](char*& field, const char* text) {
    std::free(field);
    field = strdup(text);
  };
  set(settings->DomainName, "mail.example.test");
  set(settings->AvailLoginDomain, "MAILHOST;EXAMPLE");
  set(settings->LoginDomain, "EXAMPLE");
  set(settings->DocumentOwner, "docs");
  set(settings->OutgoingSMTP, "relay.isp.example");
  set(settings->VirusScannerPath, "/opt/Sophos/sav32cli.exe");
  settings->VirusScannerPlugInType = 3;
  settings->MaxMailSize = 2 * 1048576;
  settings->MaxExpiryDay = 90;
  settings->DialupWorkingHour = int32_t(0x80FF0000u);
  auto* at = static_cast<uint16_t*>(std::calloc(3, sizeof(uint16_t)));
  at[0] = 2;
  at[1] = 8 * 60 + 30;
  at[2] = 17 * 60;
  settings->DialupAt = at;
  record.ReplaceSettings(std::move(settings));
  record.Pop3List().Add(IPRange{0xC0A80100, 255});
  record.ClassAList().Add(IPRange{0x0A000000, 0xFFFFFF});
  record.ClassifiedDomains().Add("partner.example", 1);
  record.ClassifiedDomains().Add("spam.example", 3);
  record.ClassifiedDomains().Add("example.net", 64);
}

}  // namespace

bool RenderSettingsSheets(const QDir& dir, ConsoleUi& ui) {
  ControlRecord record(&ui);
  FillFixture(record);
  bool ok = true;
  {
    OptionSheet sheet(record, ui);
    sheet.AddPages(true);
    for (int i = 0; i < sheet.PageCount(); ++i) {
      sheet.SetActivePage(i);
      ok = SaveGalleryPicture(sheet, dir, QStringLiteral("options-%1").arg(sheet.Page(i)->DialogId())) && ok;
    }
  }
  {
    SPAMPropertiesSheet sheet(record, ui);
    sheet.SetServerIsLocal(true);
    sheet.AddPages();
    for (int i = 0; i < sheet.PageCount(); ++i) {
      sheet.SetActivePage(i);
      ok = SaveGalleryPicture(sheet, dir, QStringLiteral("antispam-%1").arg(sheet.Page(i)->DialogId())) && ok;
    }
  }
  {
    OptionModeSheet wizard(record, ui);
    wizard.SetUp();
    wizard.ModePage()->dialupAvailable = 1;
    wizard.ModePage()->mode = 1;
    wizard.Start();
    ok = SaveGalleryPicture(wizard, dir, QStringLiteral("wizard-1-mode")) && ok;
    for (int step = 2; step <= 4 && wizard.PressNext(); ++step) {
      ok = SaveGalleryPicture(wizard, dir,
                   QStringLiteral("wizard-%1-%2").arg(step).arg(wizard.Page(step - 1)->DialogId())) &&
           ok;
    }
  }
  DialogEditIPFilter filter(ui);
  filter.List() = record.Pop3List();
  filter.List().Add(IPRange{0x0A000000, 0xFFFFFF});
  ok = SaveGalleryPicture(filter, dir, QStringLiteral("dialog-ip-filter")) && ok;
  DialogDomainAliasesEditor aliases(ui);
  aliases.SetCanonicalName(QStringLiteral("mail.example.test"));
  aliases.Archive().CopyFrom(record.ClassifiedDomains());
  aliases.Fill();
  ok = SaveGalleryPicture(aliases, dir, QStringLiteral("dialog-domain-aliases")) && ok;
  CFilenameFilterDlg patterns;
  patterns.Set() = {"*.EXE", "*.PIF", "*.SCR"};
  patterns.Fill();
  ok = SaveGalleryPicture(patterns, dir, QStringLiteral("dialog-file-name-filter")) && ok;
  CSetSizeDlg size;
  size.SetValue(2 * 1048576);
  ok = SaveGalleryPicture(size, dir, QStringLiteral("dialog-size")) && ok;
  DialogHeaderRules rules(ui, {{3, u"viagra|casino"}, {0, u"@spam\\.example$"}});
  rules.Pane()->setPlainText(QStringLiteral("From: someone@spam.example\nSubject: Cheap Viagra\n\nBody\n"));
  rules.SelectRow(0);
  ok = SaveGalleryPicture(rules, dir, QStringLiteral("dialog-header-rules")) && ok;
  DlgEditRegularExpRule rule;
  rule.SetRule({3, u"viagra|casino"});
  ok = SaveGalleryPicture(rule, dir, QStringLiteral("dialog-header-rule")) && ok;
  return ok;
}
