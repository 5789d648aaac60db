// The POP3 robots view and dialogs for brondel-gallery (see the header).
#include "Brondel/gallery/GalleryPicture.h"
#include "Brondel/gallery/RobotsGallery.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <cstdio>

#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DialogPOP3RobotOption.h"
#include "Brondel/dialogs/DialogPostmaster.h"
#include "Brondel/dialogs/DlgAddPOP3Robot.h"
#include "Brondel/dialogs/DlgAskForward.h"
#include "Brondel/dialogs/DlgAskNewPassword.h"
#include "Brondel/views/POP3RobotView.h"

namespace {

// Appends one POP3 account held by a SmartRef. The forward is set only when fwdUser is given, so
// fwdHost is ignored when fwdUser is null.
void Robot(POP3AgentList& list, const char* user, const char* host, const char* fwdUser, const char* fwdHost,
           int32_t flag) {
  SmartRef<POP3AgentItem> item(new POP3AgentItem());
  // SetAccount takes the host first and the user second, the opposite of Robot's own parameter
  // order.
  item->SetAccount(host, user);
  if (fwdUser) item->forward.Set(fwdUser, fwdHost);
  item->flag = flag;
  list.push_back(item);
}

}  // namespace

bool RenderRobotViews(const QDir& dir) {
  bool ok = true;
  {
    POP3AgentList list;
    Robot(list, "ann.smith", "pop.isp.example", "ann", "example.test", 0);
    // The disabled row lets the picture show how the view renders a robot that is switched off.
    Robot(list, "bob", "mail.other.example", "bob", "example.test", POP3AgentItem::kDisabled);
    Robot(list, "orders", "pop.isp.example", "sales", "example.test", 0);
    // The parked account has no forward, so its row shows an empty transfer target.
    Robot(list, "parked", "pop.isp.example", nullptr, nullptr, 0);
    POP3RobotView view;
    view.resize(480, 180);
    view.ShowAccounts(list);
    view.SelectRow(0);
    ok = SaveGalleryPicture(view, dir, QStringLiteral("view-pop3-robots-rows")) && ok;
  }
  {
    DlgAddPOP3Robot dialog(nullptr);
    // Each field is filled by its control id, so the picture shows a filled-in form without any
    // typing.
    SetGalleryText(dialog, DlgAddPOP3Robot::kUser, "ann.smith");
    SetGalleryText(dialog, DlgAddPOP3Robot::kServer, "pop.isp.example");
    SetGalleryText(dialog, DlgAddPOP3Robot::kPassword, "secret");
    SetGalleryText(dialog, DlgAddPOP3Robot::kTransferTo, "ann@example.test");
    ok = SaveGalleryPicture(dialog, dir, QStringLiteral("dialog-pop3-robot")) && ok;
  }
  {
    DlgAskNewPassword dialog(nullptr);
    dialog.SetUserName(QStringLiteral("ann.smith@pop.isp.example"));
    ok = SaveGalleryPicture(dialog, dir, QStringLiteral("dialog-pop3-robot-password")) && ok;
  }
  {
    DlgAskForward dialog(nullptr);
    // Copying is turned off and forward-only is turned on before the address is set, so the dialog
    // shows that combination.
    dialog.SetCopyAllowed(false);
    dialog.SetForwardOnly(true);
    dialog.SetAddressText(QStringLiteral("desk@example.test"));
    ok = SaveGalleryPicture(dialog, dir, QStringLiteral("dialog-pop3-robot-forwarding")) && ok;
  }
  {
    DialogPOP3RobotOption dialog(nullptr);
    dialog.SetValues(15, true);
    ok = SaveGalleryPicture(dialog, dir, QStringLiteral("dialog-pop3-robot-options")) && ok;
  }
  {
    DialogPostmaster dialog(nullptr);
    // Two postmaster pictures are made: one with an address and flags, and one with an empty
    // address and the final argument true.
    dialog.SetValues(QStringLiteral("postmaster@example.test"), 0x5, false);
    ok = SaveGalleryPicture(dialog, dir, QStringLiteral("dialog-postmaster")) && ok;
    DialogPostmaster none(nullptr);
    none.SetValues(QString(), 0, true);
    ok = SaveGalleryPicture(none, dir, QStringLiteral("dialog-postmaster-disabled")) && ok;
  }
  return ok;
}
