// DialogAddList: "Settings of a Mailing List": the list's title, its owner, the documents answered
// to subscribers and to members who quit, the eight behaviour boxes and who may post (anyone, the
// members, or only the owner). A list that only its owner may post to needs an owner.
#pragma once
#include <QDialog>
#include <cstdint>

class ConsoleUi;
class QCheckBox;
class QLineEdit;
class QRadioButton;

class DialogAddList : public QDialog {
  Q_OBJECT
 public:
  enum : int {
    kTitle = 1170,
    kOwner = 1108,
    kSubscribeDoc = 1112,
    kUnsubscribeDoc = 1113,
    kTitleLabel = 1275,
    kSubscribeBox = 1206,
    kQuitBox = 1207,
    kOpen = 1106,
    kMembersOnly = 1105,
    kOwnerOnly = 1107,
  };
  // One behaviour box: control id and the list flag it stands for.
  struct Box {
    int id;
    int32_t bit;
    const char* text;
  };
  static const Box kBoxes[8];

  // A new dialog: "subscribe" and "quit" ticked, the other boxes clear, an open list, empty texts.
  explicit DialogAddList(ConsoleUi* ui, QWidget* parent = nullptr);

  QString Title() const;
  QString Owner() const;
  QString SubscribeDocument() const;
  QString UnsubscribeDocument() const;
  // The bits of the ticked boxes.
  int32_t Flags() const;
  // 0 open, 1 members only, 2 only the owner.
  int PostingClass() const;

  void SetTexts(const QString& title, const QString& owner, const QString& subscribeDoc,
                const QString& unsubscribeDoc);
  void SetFlags(int32_t flags);
  void SetPostingClass(int postingClass);
  // The title is shown but cannot be changed (renaming is a command of its own).
  void LockTitle();

  void accept() override;

 private:
  void UpdateDocumentEdits();

  ConsoleUi* m_ui;
  QLineEdit* m_title;
  QLineEdit* m_owner;
  QLineEdit* m_subscribeDoc;
  QLineEdit* m_unsubscribeDoc;
  QCheckBox* m_boxes[8];
  QRadioButton* m_classes[3];
};
