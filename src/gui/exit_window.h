#pragma once
// The small window shown when the program is not inside an X-Plane installation.
#include <QWidget>
#include <string>

class NotFoundWindow : public QWidget {
  Q_OBJECT
 public:
  explicit NotFoundWindow(const std::string& wd, QWidget* parent = nullptr);

 signals:
  void understood();
};
