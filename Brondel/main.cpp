// brondel: the administration console of Quorvex.
#include <QApplication>

#include "Brondel/app/CMainFrame.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  CMainFrame frame;
  frame.show();
  return app.exec();
}
