// The main window's settings commands once their data is loaded: the "Options" sheet, the domain
// aliases editor, the header rules, the anti-spam sheet and the operating-mode wizard, each run and
// its result saved through the connection record.
#pragma once
#include <QString>

class ConsoleUi;
class ControlRecord;
class QWidget;

// Runs the sheet or dialog of a settings command (1419, 1420, 1422, 1423, 1424); false for a command
// that has none here.
bool RunSettingsSheet(int command, ControlRecord& record, ConsoleUi& ui, QWidget* parent,
                      const QString& serverAddress);
// True when the administration address names this machine (loopback or the local host name), so that
// a path on the server is a path the console can browse.
bool ServerIsLocal(const QString& serverAddress);
