// SPAMPropertiesSheet: the console's "Anti-SPAM Settings" sheet: the four connection-class pages, the
// virus scanner page and the anti-spam options page. The live settings and the classified domains are
// snapshotted when the sheet opens and restored unless it closes with OK.
#pragma once
#include "Brondel/sheets/PatternSet.h"
#include "Brondel/sheets/PropertySheet.h"
#include "Brondel/sheets/SheetPage.h"

// Virus scanner: plug-in, the scanner program's path on the server, the online-scan threshold and the
// file names to scan.
class CAntiSPAMVirusDlg : public SheetPage {
  Q_OBJECT
 public:
  enum ControlId : int {
    kScanner = 1247,
    kPath = 1248,
    kBrowse = 1042,
    kThreshold = 1249,
    kPatterns = 1130,
    kEditFilter = 1122
  };
  static const char* const kScannerNames[5];

  explicit CAntiSPAMVirusDlg(QWidget* parent = nullptr);
  // Browsing for the program is offered only when console and server share a machine.
  void SetServerIsLocal(bool local) { m_serverIsLocal = local; }
  void OnOK() override;
  void OnBrowse();
  void OnThreshold();
  void OnEditFilter();

 protected:
  void BuildControls(QBoxLayout* layout) override;
  void OnInitDialog() override;
  void ApplyFonts() override;

 private:
  void FillPatterns();
  bool m_serverIsLocal = false;
};

// Where a scanner's program usually is: the program folder, then the scanner's folder and program.
QString SuggestedScannerPath(int scannerIndex, const QString& programFolder);

// Anti-spam options: attachments to remove, the error limit of a session and the blocklist service.
class CAntiSPAMOptionsDlg : public SheetPage {
  Q_OBJECT
 public:
  enum ControlId : int { kPatterns = 1130, kEdit = 1122, kErrors = 1005, kServices = 1241 };

  explicit CAntiSPAMOptionsDlg(QWidget* parent = nullptr);
  void OnOK() override;
  void OnEditFilter();

 protected:
  void BuildControls(QBoxLayout* layout) override;
  void OnInitDialog() override;

 private:
  void FillPatterns();
};

class SPAMPropertiesSheet : public PropertySheet {
  Q_OBJECT
 public:
  SPAMPropertiesSheet(ControlRecord& record, ConsoleUi& ui, QWidget* parent = nullptr);
  void SetServerIsLocal(bool local) { m_serverIsLocal = local; }
  // Takes the snapshot and adds the six pages.
  void AddPages();
  // Runs the sheet; any end but OK restores the snapshot.
  int Run();
  // After the sheet ended: restores the snapshot unless it ended with OK.
  void RestoreIfCancelled();

 private:
  bool m_serverIsLocal = false;
};
