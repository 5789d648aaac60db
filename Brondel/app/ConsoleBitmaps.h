// The console's pictures by their ids: the toolbar's normal and pressed buttons (1610 to 1619),
// drawn in code. A null pixmap for an id without a picture.
#pragma once
#include <QPixmap>

QPixmap ConsoleBitmap(int id, int size = 56);
