#pragma once
// The Log tab: this session's log inside the program, for one add-on or all, errors
// first, with a search and a copy of what is shown. The log file itself stays in the
// X-Plane root for support.
#include <QWidget>

#include "addons/discovery.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class Session;

// The lines of `log` that mention `folder` (all when empty) and contain `search` (case
// aside), the errors first, each group in the order written.
QStringList log_lines_shown(const QString& log, const QString& folder, const QString& search);

class LogPage : public QWidget {
  Q_OBJECT
 public:
  explicit LogPage(const Session& session, QWidget* parent = nullptr);

  // Reads the log again and shows the lines of `a` (all add-ons when null).
  void show_addon(const AddonPtr& a);

 protected:
  // Read afresh each time the tab is shown: the log grows while the program runs.
  void showEvent(QShowEvent* event) override;

 private:
  void reload();
  void refill();

  const Session& session_;
  QString log_;
  QComboBox* addon_;
  QLineEdit* search_;
  QPushButton* copy_;
  QLabel* count_;
  QPlainTextEdit* text_;
};
