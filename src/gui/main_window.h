#pragma once
// The main window: the add-on list page (or the detail page) under "Addons", the
// Options and About tabs, and the status bar with the job and download counters.
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <array>
#include <memory>
#include <string>

#include "addons/discovery.h"

class AddonListModel;
class AddonListView;
class DetailPage;
class ElidedLabel;
class GuiEvents;
class LogPage;
class OptionsPage;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QStackedWidget;
class QTabWidget;
class QTimer;
class Session;

inline constexpr const char* version = "3.2d.go";

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  // When the widgets are made: with the window, or by build_contents() once the bare
  // window is on screen.
  enum class Contents { Now, Later };
  // Builds every widget (unless asked for later) and takes over the session's events. The
  // list shows list_filtered.
  explicit MainWindow(Session& session, Contents contents = Contents::Now);
  ~MainWindow() override;

  // The widgets of a window made with Contents::Later; does nothing once they exist.
  void build_contents();
  bool has_contents() const { return events_ != nullptr; }

  // Starts the automatic action chosen by conf.Startup on the list shown; the program
  // calls it once the window is shown.
  void start_startup_action();
  // Starts the 200 ms monitor: remaining downloads, list redraw, detail status line.
  void start_monitor();

  // What the engine's events and the monitor's pass turn into, always on the event thread.
  void show_jobs(int n_busy, bool busy);
  void show_downloads(int n_down);
  void show_remaining(long long remaining);
  // The bytes of all running updates of the list and how fast they come; empty when none runs.
  void show_transfer();
  // Takes a snapshot of every add-on of the list and repaints the rows that changed.
  void redraw_list();
  void refill_detail();

  // The Log tab, on the lines of `a` (of every add-on when null).
  void show_log(const AddonPtr& a);

  AddonPtr selected_addon() const { return selected_; }
  AddonListModel* list_model() const { return model_; }
  AddonListView* list_view() const { return w_list_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Esc or Backspace on an add-on's page goes back to the list.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QWidget* build_list_page();
  void on_filter(bool KindFilter::*kind, bool ticked);
  void on_search(const QString& text);
  AddonList shown_list() const;
  void show_count();
  void on_badge(int row);
  void on_row_opened(int row);
  // The menu of a row: the add-on's actions, its cancel while a job holds it, its folder
  // and the log. Opened from the keyboard, its first action is highlighted, so Return
  // takes it.
  void on_row_menu(int row, const QPoint& global, bool keyboard);
  void show_list_page();
  void monitor_pass();

  Session& session_;
  std::shared_ptr<GuiEvents> events_;
  AddonPtr selected_;
  AddonListModel* model_ = nullptr;
  AddonListView* w_list_ = nullptr;
  QLabel* w_count_ = nullptr;
  QLabel* w_hint_ = nullptr;  // what to do first, until the first job
  QLineEdit* w_search_ = nullptr;
  QComboBox* w_sort_ = nullptr;
  QLabel *l_down_ = nullptr, *l_busy_ = nullptr, *w_remaining_ = nullptr;
  ElidedLabel* w_transfer_ = nullptr;  // all running updates' bytes and rate
  QProgressBar* w_busy_ = nullptr;
  QPushButton* w_cancel_all_ = nullptr;  // shown while jobs run
  QCheckBox *chk_aircraft_ = nullptr, *chk_sceneries_ = nullptr, *chk_plugins_ = nullptr;
  QPushButton *w_rescan_all_ = nullptr, *w_refresh_all_ = nullptr, *w_check_all_ = nullptr, *w_verify_all_ = nullptr,
              *w_update_all_ = nullptr;
  QWidget* tab_all_ = nullptr;
  DetailPage* tab_one_ = nullptr;
  OptionsPage* options_ = nullptr;
  LogPage* log_ = nullptr;
  QStackedWidget* first_place_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QTimer* monitor_ = nullptr;
  // Disabled while any job runs, in this order, and enabled again in the same order.
  std::array<QWidget*, 13> job_controls_{};
  bool closed_ = false;
  // The list page's button that started the last job: the focus goes back to it after
  // "Cancel all".
  QPointer<QPushButton> started_by_;
};

// Builds the window on the session's add-on list, starts the action at start and the
// monitor, and runs the application's event loop until the window closes, which logs the
// exit line and saves the preferences. Needs the application built and themed.
void main_gui(Session& session);

// The window shown when X-Plane is not found in `wd`. Returns when it is closed;
// "Understood" ends the process at once with code 0.
void exit_gui(const std::string& wd);
