// The mailing-list views and dialogs for brondel-gallery (see the header).
#include "Brondel/gallery/GalleryPicture.h"
#include "Brondel/gallery/MailingListsGallery.h"

#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <cstdio>

#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DialogAddList.h"
#include "Brondel/dialogs/DialogAddToList.h"
#include "Brondel/dialogs/DlgAskListTitle.h"
#include "Brondel/dialogs/DlgAskSubscriber.h"
#include "Brondel/dialogs/DlgImportEmail.h"
#include "Brondel/views/CSelectorWnd.h"
#include "Brondel/views/MailSubscribersView.h"
#include "Brondel/views/MailTitleView.h"
#include "MailingListTables.h"

namespace {

// Appends one heap MailingListItem to lists. The token given here is the one the views and the
// add-to-lists dialog identify the list by.
void List(GenericDatabaseItemArray& lists, int32_t token, const char* title, const char* owner, int32_t flags,
          const char* subDoc, const char* unsubDoc) {
  auto* l = new MailingListItem();
  l->TITLE_TOKE = token;
  l->SetTitle(title);
  l->SetOwner(owner);
  l->TITLE_FLAG = flags;
  l->SetDocuments(subDoc, unsubDoc);
  lists.Append(l);
}

}  // namespace

bool RenderMailingListViews(const QDir& dir) {
  bool ok = true;
  GenericDatabaseItemArray lists;
  // Only news has subscribe and unsubscribe documents; staff and board pass null for both, and
  // news passes null for its owner.
  List(lists, 3, "news", nullptr, kListSubscribeByMail | kListUnsubscribeByMail | kListOpen, "welcome",
       "goodbye");
  List(lists, 5, "staff", "boss", kListFromIsList | kListSenderIsList | kListMembersOnly, nullptr, nullptr);
  List(lists, 7, "board", "chair", kListPersonalTo | kListDropFailedMembers | kListNoFailureNotices, nullptr,
       nullptr);
  // The members include a plain host and a bracketed address literal, so the view shows both
  // address forms.
  const std::vector<SubscriberItem> members = {
      {"ann", "example.test"}, {"bob", "example.test"}, {"eve", "localhost"}, {"hal", "[10.0.0.1]"}};
  {
    auto* titles = new MailTitleView;
    auto* subscribers = new MailSubscribersView;
    CTitleSelectorWnd selector(titles, subscribers);
    // The titles view is given the selector window it sits in, which is built around it on the
    // line above.
    titles->SetSelector(&selector);
    selector.resize(760, 240);
    titles->ShowRecords(lists);
    // Row 1 is staff, so the titles picture shows a selected list that has an owner and flags.
    titles->SelectRow(1);
    ok = SaveGalleryPicture(selector, dir, QStringLiteral("view-mailing-lists-titles")) && ok;
    // The members are filled before and again after Go, so the second picture shows them whatever
    // Go does to the view.
    subscribers->ShowMembers(members);
    // findText returns -1 when news is missing, and setCurrentIndex(-1) then leaves the choice box
    // empty.
    selector.ChoiceBox()->setCurrentIndex(selector.ChoiceBox()->findText(QStringLiteral("news")));
    selector.Go();
    subscribers->ShowMembers(members);
    subscribers->SelectRow(0);
    ok = SaveGalleryPicture(selector, dir, QStringLiteral("view-mailing-lists-members")) && ok;
  }
  {
    DialogAddList dialog(nullptr);
    ok = SaveGalleryPicture(dialog, dir, QStringLiteral("dialog-mailing-list-new")) && ok;
    DialogAddList properties(nullptr);
    // The static_cast holds only because List appends MailingListItem records alone. At(1) is
    // staff, so the properties dialog shows its owner and flags.
    MailTitleView::RecordToDialog(properties, *static_cast<MailingListItem*>(lists.At(1)));
    // The title is locked after RecordToDialog has filled it in, as for an existing list.
    properties.LockTitle();
    ok = SaveGalleryPicture(properties, dir, QStringLiteral("dialog-mailing-list-properties")) && ok;
  }
  {
    DlgAskListTitle dialog(QStringLiteral("news"));
    ok = SaveGalleryPicture(dialog, dir, QStringLiteral("dialog-mailing-list-title")) && ok;
  }
  {
    DlgAskSubscriber dialog(nullptr);
    // If no control has the address id, or it is not a QLineEdit, the text stays empty and the
    // picture is still saved.
    if (auto* edit = qobject_cast<QLineEdit*>(FindControl(&dialog, DlgAskSubscriber::kAddress)))
      edit->setText(QStringLiteral("cat@example.test"));
    ok = SaveGalleryPicture(dialog, dir, QStringLiteral("dialog-mailing-list-member")) && ok;
  }
  {
    DlgImportEmail dialog(nullptr);
    dialog.SetPath(QStringLiteral("/home/admin/members.txt"));
    ok = SaveGalleryPicture(dialog, dir, QStringLiteral("dialog-mailing-list-import")) && ok;
  }
  {
    // The tokens 3, 5 and 7 pair with the titles given to the lists fixture above.
    DialogAddToList dialog(
        {{3, QStringLiteral("news")}, {5, QStringLiteral("staff")}, {7, QStringLiteral("board")}});
    ok = SaveGalleryPicture(dialog, dir, QStringLiteral("dialog-add-to-mailing-lists")) && ok;
  }
  return ok;
}
