// The four connection-class pages of the anti-spam sheet (intranet, trusted, internet, restricted):
// the class's policy record inside the live TrustDomains setting (ten action bits, the identifying-rule
// bits 29-31 and three limits), the IP list that puts peers into the class, and the class's domain
// names in the classified-domains archive. The policy, the limits and the domain names change the live
// record at once (the sheet's snapshot undoes them on Cancel); the IP list only at the sheet's OK.
#pragma once
#include <cstdint>

#include "Brondel/sheets/SheetPage.h"
#include "Ostrel/shared/IPFilterList.h"

class QButtonGroup;
class QListWidget;

// One class policy as TrustDomains holds it (16 bytes: four 32-bit values, low half first).
struct ClassPolicyRecord {
  uint32_t flags = 0;
  int32_t maxReceivers = -1;
  int32_t maxBytes = -1;
  int32_t maxMessageSize = -1;

  static ClassPolicyRecord Read(const uint8_t* at);
  void Write(uint8_t* at) const;
};

// The ten action texts in check-list order (item i is flag bit i).
void FillPolicyCheckList(QListWidget* list);
void ShowPolicyChecks(QListWidget* list, uint32_t flags);
// Sets bit i for a checked item i and clears it otherwise (i = 0..9); other bits stay.
void ReadPolicyChecks(const QListWidget* list, uint32_t& flags);
// The default policy flags of a class (0 intranet .. 3 restricted).
uint32_t DefaultClassFlags(int classIndex);

class CAntiSPAMDomainPage : public SheetPage {
  Q_OBJECT
 public:
  enum ControlId : int {
    kTitle = 1309,
    kHostFilter = 1045,
    kIpFilter = 1046,
    kChecks = 1169,
    kMaxBytes = 1048,
    kMaxReceivers = 1047,
    kMaxMessageSize = 1183,
    kUseDefault = 1049,
  };
  // How a page shows its identifying rule: a check box (of a bit) or, on the internet page, three
  // radio buttons.
  struct Layout {
    int classIndex;
    int dialogId;
    const char* title;
    const char* tabText;
    int ruleId;  // check box id; 0 for the radio group
    const char* ruleText;
    int ruleBit;                             // 29, 30 or 31
    IPFilterList& (ControlRecord::*list)();  // null on the internet page
  };

  CAntiSPAMDomainPage(const Layout& layout, QWidget* parent);
  int ClassIndex() const { return m_layout.classIndex; }
  // The record inside the live settings (null without TrustDomains).
  uint8_t* PolicyData() const;
  void OnOK() override;

  void OnUseDefault();
  // 1047, 1048, 1183: the size dialog for that limit.
  void OnLimit(int buttonId);
  void OnIpFilter();
  void OnHostNameFilter();
  const IPFilterList& PageList() const { return m_list; }

 protected:
  void BuildControls(QBoxLayout* layout) override;
  void OnInitDialog() override;
  void ApplyFonts() override;
  void ShowClassPolicy();

 private:
  Layout m_layout;
  IPFilterList m_list;
  QButtonGroup* m_radios = nullptr;
};

class CAntiSPAMDomainIntranetDlg : public CAntiSPAMDomainPage {
  Q_OBJECT
 public:
  explicit CAntiSPAMDomainIntranetDlg(QWidget* parent = nullptr);
};

class CAntiSPAMDomainTrustedDlg : public CAntiSPAMDomainPage {
  Q_OBJECT
 public:
  explicit CAntiSPAMDomainTrustedDlg(QWidget* parent = nullptr);
};

class CAntiSPAMDomainInternetDlg : public CAntiSPAMDomainPage {
  Q_OBJECT
 public:
  explicit CAntiSPAMDomainInternetDlg(QWidget* parent = nullptr);
};

class CAntiSPAMDomainRestrictedDlg : public CAntiSPAMDomainPage {
  Q_OBJECT
 public:
  explicit CAntiSPAMDomainRestrictedDlg(QWidget* parent = nullptr);
};
