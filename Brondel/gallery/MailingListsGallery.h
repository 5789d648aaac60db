// The mailing-list views and their dialogs for brondel-gallery: each rendered from fixture records
// into OUTDIR.
#pragma once
class QDir;

// False when a picture could not be written.
bool RenderMailingListViews(const QDir& dir);
