// CMainFrame: the console's main window (see the header).
#include "Brondel/app/CMainFrame.h"

CMainFrame::CMainFrame(QWidget* parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("1439"));
  setWindowTitle(QStringLiteral("Brondel: Console of Quorvex"));
}

CMainFrame::~CMainFrame() = default;
