// InstalledManual: a manual folder for a test, holding an empty "Quorvex3 Manual.pdf", for the
// console's Help commands (ConsoleUi::SetManualFolder).
#pragma once
#include <QFile>
#include <QString>

#include "support/ScopedTempDir.h"

struct InstalledManual {
  InstalledManual() { QFile(Path()).open(QIODevice::WriteOnly); }
  QString Folder() const { return QString::fromStdString(dir.path()); }
  QString Path() const { return Folder() + QStringLiteral("/Quorvex3 Manual.pdf"); }
  ScopedTempDir dir;
};
