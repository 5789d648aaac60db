// GalleryPicture: how brondel-gallery writes its pictures: a widget shown and grabbed into
// OUTDIR/NAME.png (the path printed on standard output), and a dialog's line edit filled by id.
#pragma once
#include <QString>

class QDir;
class QWidget;

// False, with a line on standard error, when the picture could not be written.
bool SaveGalleryPicture(QWidget& widget, const QDir& dir, const QString& name);

// Sets the text of the dialog's line edit with that control id (nothing when there is none).
void SetGalleryText(QWidget& dialog, int id, const char* text);
