// kettrane-gallery OUTDIR: renders the client kit's dialog to PNG files (offscreen, no display
// needed) so its look can be checked without running the kit: the dialog as it opens, and filled in
// with both changes chosen.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <cstdio>
#include <cstring>

#include "Kettrane/core/KitExchange.h"
#include "Kettrane/dialog/ClientKitDialog.h"
#include "Kettrane/dialog/KitPrompter.h"

namespace {

const char kUsage[] =
    "usage: kettrane-gallery OUTDIR\nWrites kettrane-dialog.png and kettrane-dialog-filled.png.\n";

// The gallery never submits; these only satisfy the dialog.
class NoOperations : public KitOperations {
 public:
  int ChangePassword(const std::string&, const std::string&, const std::string&,
                     const std::string&) override {
    return kKitNetworkFailure;
  }
  int ChangeForwarding(const std::string&, const std::string&, const std::string&,
                       const KitForwardAddress*) override {
    return kKitNetworkFailure;
  }
};

class NoPrompter : public KitPrompter {
 public:
  // Show does nothing and Ask answers No, so any prompt the dialog raises while it is drawn
  // neither blocks nor confirms anything.
  void Show(QWidget*, const KitMessage&) override {}
  bool Ask(QWidget*, const QString&, const QString&) override { return false; }
};

template <typename T>
T* Control(QWidget& dialog, int id) {
  return dialog.findChild<T*>(QString::number(id));
}

bool Save(QWidget& dialog, const QDir& dir, const char* name) {
  // The size is recomputed before grabbing, so the picture takes the dialog's size hint after its
  // fields changed.
  dialog.adjustSize();
  const QString path = dir.filePath(QString::fromLatin1(name));
  // grab renders the widget into a pixmap, which also works on the offscreen platform; a failed
  // save prints the path and makes main exit with 1.
  if (dialog.grab().save(path, "PNG")) return true;
  std::fprintf(stderr, "kettrane-gallery: cannot write %s\n", qPrintable(path));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The offscreen platform is set only when none is chosen, so a caller may still pick a real
  // display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt is shown only the program name, so OUTDIR is never read as a Qt option.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  const QDir dir(QString::fromLocal8Bit(argv[1]));
  if (!dir.exists()) {
    std::fprintf(stderr, "kettrane-gallery: no folder %s\n", argv[1]);
    return 1;
  }
  NoOperations operations;
  NoPrompter prompter;
  ClientKitDialog dialog(operations, prompter);
  // The dialog is shown before the first save so that its widgets are laid out when grabbed.
  dialog.show();
  if (!Save(dialog, dir, "kettrane-dialog.png")) return 1;

  // Each call assumes the control exists, since the pointer Control returns is used at once.
  Control<QLineEdit>(dialog, ClientKitDialog::kServer)->setText(QStringLiteral("mail.example.net"));
  Control<QLineEdit>(dialog, ClientKitDialog::kUser)->setText(QStringLiteral("john"));
  Control<QLineEdit>(dialog, ClientKitDialog::kPassword)->setText(QStringLiteral("secret"));
  Control<QCheckBox>(dialog, ClientKitDialog::kChangePassword)->setChecked(true);
  Control<QLineEdit>(dialog, ClientKitDialog::kNewPassword)->setText(QStringLiteral("new secret"));
  Control<QLineEdit>(dialog, ClientKitDialog::kConfirmPassword)->setText(QStringLiteral("new secret"));
  Control<QCheckBox>(dialog, ClientKitDialog::kForward)->setChecked(true);
  Control<QLineEdit>(dialog, ClientKitDialog::kForwardUser)->setText(QStringLiteral("bob"));
  Control<QLineEdit>(dialog, ClientKitDialog::kForwardDomain)->setText(QStringLiteral("example.org"));
  if (!Save(dialog, dir, "kettrane-dialog-filled.png")) return 1;
  return 0;
}
