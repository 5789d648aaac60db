// The mail-service views and dialogs for brondel-gallery (see the header).
#include "Brondel/gallery/GalleryPicture.h"
#include "Brondel/gallery/MailServicesGallery.h"

#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DialogAddExtModule.h"
#include "Brondel/dialogs/DialogAddMailBoxAlias.h"
#include "Brondel/dialogs/DlgAutoMailBack.h"
#include "Brondel/dialogs/DlgDocumentInfo.h"
#include "Brondel/views/DocumentsView.h"
#include "Brondel/views/ExternalModuleView.h"
#include "Brondel/views/MBAliasView.h"
#include "Brondel/views/MailBackView.h"
#include "ExtModuleBase.h"
#include "MailServiceItems.h"

namespace {

// Builds one alias row. The strings are copied with strdup, so the item holds its own copies.
void Alias(GenericDatabaseItemArray& list, const char* name, const char* user, const char* host,
           const char* note) {
  auto* a = new MboxAliasItem();
  a->USER = strdup(name);
  a->SetForward(user, host);
  // The note is optional. A null note leaves FULLNAME untouched.
  if (note) a->FULLNAME = strdup(note);
  list.Append(a);
}

// Builds one auto-responder row with its name and document, both copied with strdup.
void Responder(GenericDatabaseItemArray& list, const char* name, const char* document) {
  auto* r = new AutoMailItem();
  r->USER = strdup(name);
  r->DOCUNAME = strdup(document);
  list.Append(r);
}

// Builds one document row. The content flag is stored as 1 or 0 in HasContent.
void Document(GenericDatabaseItemArray& list, const char* name, const char* remark, bool content) {
  auto* d = new DocumentItem();
  d->NAME = strdup(name);
  d->REMARK = strdup(remark);
  d->HasContent = content ? 1 : 0;
  list.Append(d);
}

}  // namespace

// Each picture is built in its own block, so its list and widget are destroyed before the next
// one.
bool RenderMailServiceViews(const QDir& dir) {
  bool ok = true;
  {
    GenericDatabaseItemArray list;
    Alias(list, "info", "ann", "example.test", "front desk");
    Alias(list, "sales", "cat", "sales.example.test", nullptr);
    // The last two rows pass a null host, and then a null user and host. This makes the view draw
    // rows with a partial forward and with none.
    Alias(list, "webmaster", "bob", nullptr, "kept on this host");
    Alias(list, "parked", nullptr, nullptr, "no destination");
    MBAliasView view;
    view.resize(520, 220);
    view.ShowRecords(list);
    // Selecting the first row makes the picture show a selection.
    view.SelectRow(0);
    // The save comes before "&& ok", so it always runs. One failed picture does not skip the rest,
    // and ok ends false if any save failed.
    ok = SaveGalleryPicture(view, dir, QStringLiteral("view-mailbox-aliases-rows")) && ok;
  }
  {
    GenericDatabaseItemArray list;
    Responder(list, "away", "holiday");
    Responder(list, "help", "faq");
    Responder(list, "price", "prices");
    MailBackView view;
    view.resize(320, 180);
    view.ShowRecords(list);
    ok = SaveGalleryPicture(view, dir, QStringLiteral("view-auto-responders-rows")) && ok;
  }
  {
    GenericDatabaseItemArray list;
    Document(list, "faq", "common questions", true);
    Document(list, "holiday", "out of office", false);
    Document(list, "prices", "price list", true);
    DocumentsView view;
    view.resize(380, 180);
    view.ShowRecords(list);
    ok = SaveGalleryPicture(view, dir, QStringLiteral("view-documents-rows")) && ok;
  }
  {
    // Two alias dialogs are drawn: one built with false and one with true as the first argument.
    // The second is written as the "-several" picture.
    DialogAddMailBoxAlias dialog(false, nullptr);
    dialog.SetValues(QStringLiteral("sales"), QStringLiteral("cat@sales.example.test"),
                     QStringLiteral("orders"));
    ok = SaveGalleryPicture(dialog, dir, QStringLiteral("dialog-mailbox-alias")) && ok;
    DialogAddMailBoxAlias several(true, nullptr);
    several.SetValues(QStringLiteral("selected items"), QStringLiteral("desk@example.test"), QString());
    ok = SaveGalleryPicture(several, dir, QStringLiteral("dialog-mailbox-alias-several")) && ok;
  }
  {
    DlgAutoMailBack dialog;
    // The controls are found by their ids, so the dialogs need no public setters for this.
    SetGalleryText(dialog, DlgAutoMailBack::kName, "away");
    SetGalleryText(dialog, DlgAutoMailBack::kDocument, "holiday");
    ok = SaveGalleryPicture(dialog, dir, QStringLiteral("dialog-auto-responder")) && ok;
  }
  {
    DlgDocumentInfo dialog;
    SetGalleryText(dialog, DlgDocumentInfo::kName, "prices");
    SetGalleryText(dialog, DlgDocumentInfo::kDescription, "price list");
    ok = SaveGalleryPicture(dialog, dir, QStringLiteral("dialog-document")) && ok;
  }
  {
    GenericDatabaseItemArray list;
    // Only the first element names its tuple type. The other braced elements are initialised to
    // the same type, which lets the range-for deduce one std::initializer_list.
    for (const auto& [name, path, parameters] :
         {std::tuple<const char*, const char*, const char*>{"fax", "/opt/fax/send", "-q"},
          {"print", "/usr/bin/lp", ""},
          {"sms", "/opt/sms/send", "--to %u"}}) {
      auto* m = new ExtModuleBaseItem();
      m->USER = strdup(name);
      m->MODULEPATH = strdup(path);
      // An empty parameter string still gets its own strdup copy, so CMDLINE is never null in
      // these rows.
      m->CMDLINE = strdup(parameters);
      list.Append(m);
    }
    ExternalModuleView view;
    view.resize(520, 180);
    view.ShowRecords(list);
    ok = SaveGalleryPicture(view, dir, QStringLiteral("view-external-modules-rows")) && ok;
  }
  // Both values of local draw the same values. Only the constructor's second argument and the file
  // name differ between the two pictures.
  for (bool local : {false, true}) {
    DialogAddExtModule dialog(false, local, nullptr);
    dialog.SetValues(QStringLiteral("fax"), QStringLiteral("/opt/fax/send"), QStringLiteral("-q"));
    ok = SaveGalleryPicture(dialog, dir,
              local ? QStringLiteral("dialog-external-module-local")
                    : QStringLiteral("dialog-external-module")) &&
         ok;
  }
  // The result is true only when every picture in this function was written.
  return ok;
}
