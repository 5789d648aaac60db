// The gallery's pictures of the mailbox and virtual-host views, the mailbox properties sheet's four
// pages and their dialogs, from fixture records (nothing connects to a server).
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTabWidget>
#include <cstdio>
#include <cstring>

#include "Brondel/gallery/GalleryPicture.h"
#include "Brondel/dialogs/CMailboxPropertiesSheet.h"
#include "Brondel/dialogs/CVirtualDomainPropertiesDlg.h"
#include "Brondel/dialogs/DialogImportNTUsers.h"
#include "Brondel/dialogs/VirtualMailboxPropertiesDlg.h"
#include "Brondel/views/MainUserListView.h"
#include "Brondel/views/VHostListView.h"
#include "GenericDatabaseItem.h"
#include "UserBase.h"
#include "VirtualHostService.h"

namespace {

// Builds one heap UserItem for the fixtures. The full name is copied with strdup only when one is
// given, and SetForward is always called, even with two null parts for a mailbox without
// forwarding.
UserItem* Mailbox(const char* name, int32_t flags, int32_t size, int32_t count, const char* full,
                  const char* fwdUser = nullptr, const char* fwdHost = nullptr) {
  auto* u = new UserItem();
  u->SetName(name);
  u->userFlag = flags;
  u->maxSize = size;
  u->messageCount = count;
  if (full) u->fullName = strdup(full);
  u->SetForward(fwdUser, fwdHost);
  return u;
}

}  // namespace

// Each picture's SaveGalleryPicture call comes before "&& ok", so one failed picture never skips
// the pictures after it, and the result is true only when every write succeeded.
bool RenderMailboxViews(const QDir& dir) {
  bool ok = true;
  MainUserListView mailboxes;
  mailboxes.resize(600, 220);
  GenericDatabaseItemArray users;
  // The four mailboxes mix flag values and sizes, including -1 for carol, so the list shows
  // several kinds of row; only bob and carol carry a forward.
  users.Append(Mailbox("alice", 0, 1048576, 3, "Alice Example"));
  users.Append(Mailbox("bob", 0x1 | 0x2, 1536, 0, "Bob Builder", "bob", "relay.example.test"));
  users.Append(Mailbox("carol", 0x4, -1, 12, "Carol", "carol.home", "isp.example.test"));
  users.Append(Mailbox("postmaster", 0, 5000000, 41, "Postmaster"));
  mailboxes.ShowRecords(users);
  ok = SaveGalleryPicture(mailboxes, dir, QStringLiteral("mailboxes-list")) && ok;

  CMailboxPropertiesSheet sheet(QStringLiteral("Mailbox Properties"));
  // The sheet starts from a copy of the second record (bob), which has forwarding set, so the
  // forwarding page has values to show.
  sheet.Record().CopyFrom(users.At(1));
  // maxDay is set after CopyFrom so that the copy does not overwrite it.
  sheet.Record().maxDay = 30;
  // The pages load only after the record is complete, so each page shows the values set above.
  sheet.LoadPages();
  const char* pages[] = {"identity", "password", "forwarding", "quota"};
  // Tab index i pairs with pages[i], so the four names must stay in the sheet's tab order, for
  // example index 2 is saved as mailbox-sheet-forwarding.
  for (int i = 0; i < 4; ++i) {
    sheet.Tabs()->setCurrentIndex(i);
    ok = SaveGalleryPicture(sheet, dir, QStringLiteral("mailbox-sheet-%1").arg(pages[i])) && ok;
  }

  // The import dialog is given three account names directly rather than reading any accounts.
  DialogImportNTUsers windows({"Administrator", "Guest", "worker"}, nullptr);
  ok = SaveGalleryPicture(windows, dir, QStringLiteral("dialog-import-windows-users")) && ok;

  VHostListView hosts;
  hosts.resize(560, 160);
  GenericDatabaseItemArray hostList;
  const struct {
    const char* name;
    int32_t flags;
    const char *user, *host;
  } fixture[] = {{"example.test", 0, nullptr, nullptr},
                 {"sales.example.test", 1, "orders", "example.test"},
                 {"legacy.example.test", 2, nullptr, "mx.legacy.example.test"}};
  // Tokens are handed out in fixture order: example.test gets 1, sales.example.test 2 and
  // legacy.example.test 3.
  int32_t token = 1;
  for (const auto& f : fixture) {
    auto* h = new VirtualHostItem();
    h->HOSTTOKEN = token++;
    h->HOSTNAME = strdup(f.name);
    h->FLAGS = f.flags;
    // The user and host are copied only when present, so the first host row has neither and the
    // third has a host alone.
    if (f.user) h->FWDUSER = strdup(f.user);
    if (f.host) h->FWDHOST = strdup(f.host);
    hostList.Append(h);
  }
  hosts.ShowRecords(hostList);
  ok = SaveGalleryPicture(hosts, dir, QStringLiteral("virtual-hosts-list")) && ok;

  VMailboxView vboxes;
  vboxes.resize(460, 140);
  GenericDatabaseItemArray boxList;
  for (const char* name : {"info", "jobs"}) {
    auto* m = new VirtualMailboxItem();
    // HOSTTOKEN 1 ties both virtual mailboxes to example.test, the token the loop above gave the
    // first host.
    m->HOSTTOKEN = 1;
    m->USERNAME = strdup(name);
    m->FWDUSER = strdup("alice");
    m->FWDHOST = strdup("example.test");
    boxList.Append(m);
  }
  vboxes.ShowRecords(boxList);
  ok = SaveGalleryPicture(vboxes, dir, QStringLiteral("virtual-mailboxes-list")) && ok;

  CVirtualDomainPropertiesDlg hostDialog(true, nullptr);
  // The dialog is filled with the same name, flag and forward as the sales.example.test fixture
  // row.
  hostDialog.SetValues(QStringLiteral("sales.example.test"), 1, QStringLiteral("orders@example.test"));
  ok = SaveGalleryPicture(hostDialog, dir, QStringLiteral("dialog-virtual-host")) && ok;
  VirtualMailboxProperiesDlg boxDialog(false, nullptr);
  boxDialog.SetValues(QStringLiteral("info"), QStringLiteral("alice@example.test"));
  ok = SaveGalleryPicture(boxDialog, dir, QStringLiteral("dialog-virtual-mailbox")) && ok;
  return ok;
}
