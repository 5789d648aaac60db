// The POP3 robots view, its dialogs and the postmaster and robot option dialogs for brondel-gallery:
// each rendered from fixture values into OUTDIR.
#pragma once
class QDir;

// False when a picture could not be written.
bool RenderRobotViews(const QDir& dir);
