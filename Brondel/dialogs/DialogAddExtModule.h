// DialogAddExtModule: "External Module": the mailbox name that starts a module, the path of its
// program on the server and its parameters. OK needs a path and, when the name can be edited, a name.
// The program is looked for on the server; Browse is offered only when the console runs there too.
#pragma once
#include <QDialog>

class ConsoleUi;
class QLineEdit;

class DialogAddExtModule : public QDialog {
  Q_OBJECT
 public:
  enum : int { kName = 1192, kPath = 1218, kParameters = 1083, kBrowse = 1219 };

  DialogAddExtModule(bool nameLocked, bool serverOnThisMachine, ConsoleUi* ui, QWidget* parent = nullptr);

  void SetValues(const QString& name, const QString& path, const QString& parameters);
  QString Name() const;
  QString Path() const;
  QString Parameters() const;

  void accept() override;

 private:
  ConsoleUi* m_ui;
  bool m_locked;
  QLineEdit* m_name;
  QLineEdit* m_path;
  QLineEdit* m_parameters;
};
