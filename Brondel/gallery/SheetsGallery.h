// The settings sheets, the wizard and their dialogs for brondel-gallery: every page rendered from a
// fixture settings record into OUTDIR.
#pragma once
class ConsoleUi;
class QDir;

// False when a picture could not be written.
bool RenderSettingsSheets(const QDir& dir, ConsoleUi& ui);
