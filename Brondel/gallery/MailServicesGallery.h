// The mailbox aliases, auto-responders, document library and external modules views and their
// dialogs for brondel-gallery: each rendered from fixture records into OUTDIR.
#pragma once
class QDir;

// False when a picture could not be written.
bool RenderMailServiceViews(const QDir& dir);
