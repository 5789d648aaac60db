// GalleryPicture: see the header.
#include "Brondel/gallery/GalleryPicture.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QWidget>
#include <cstdio>

#include "Brondel/controls/UiHelpers.h"

bool SaveGalleryPicture(QWidget& widget, const QDir& dir, const QString& name) {
  // Showing the widget and processing events lets it lay out and paint before grab(). Otherwise
  // the picture could miss its final size or contents.
  widget.show();
  QApplication::processEvents();
  // The picture goes to dir/name.png. For example, "dialog-document" becomes dialog-document.png
  // in dir.
  const QString path = dir.filePath(name + QStringLiteral(".png"));
  if (!widget.grab().save(path)) {
    std::fprintf(stderr, "brondel-gallery: cannot write %s\n", qPrintable(path));
    return false;
  }
  // On success, the written path is printed on standard output, one path per line.
  std::printf("%s\n", qPrintable(path));
  return true;
}

void SetGalleryText(QWidget& dialog, int id, const char* text) {
  // qobject_cast gives null when no control has that id or the control is not a line edit. In that
  // case nothing is set. The text is read as UTF-8.
  if (auto* edit = qobject_cast<QLineEdit*>(FindControl(&dialog, id))) edit->setText(QString::fromUtf8(text));
}
