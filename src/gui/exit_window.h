#pragma once
// The small windows shown instead of the main window when the program cannot run here:
// not inside an X-Plane installation, or already running in it.
#include <QWidget>
#include <string>

class NotFoundWindow : public QWidget {
  Q_OBJECT
 public:
  explicit NotFoundWindow(const std::string& wd, QWidget* parent = nullptr);

 signals:
  void understood();
};

// The window shown when another run of the program holds the X-Plane folder. "OK" closes it.
class AlreadyRunningWindow : public QWidget {
  Q_OBJECT
 public:
  explicit AlreadyRunningWindow(QWidget* parent = nullptr);
};

// Shows AlreadyRunningWindow and returns once it is closed. Needs the application built
// and themed.
void already_running_gui();
