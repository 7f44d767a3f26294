// The reference for the window's start: the least a Qt Widgets program does to show a
// window, built with the same flags as the program.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle("Minimal");
  window.resize(640, 480);
  window.show();
  return QApplication::exec();
}
