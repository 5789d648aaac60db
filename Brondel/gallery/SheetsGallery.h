// The settings sheets, the wizard and their dialogs for brondel-gallery: every page rendered from a
// fixture settings record into OUTDIR, each window opened by the main window's command as the
// administrator opens it and paged with its own tabs or Next button.
#pragma once
class ConsoleUi;
class QDir;

// False when a picture could not be written.
bool RenderSettingsSheets(const QDir& dir, ConsoleUi& ui);
