#pragma once
// The page of one add-on: its details and counts, the three switches and the three
// single-add-on actions.
#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "addons/addon.h"
#include "gui/addon_actions.h"
#include "gui/update_progress.h"

class ElidedLabel;
class Session;

class QCheckBox;
class QFormLayout;
class QLabel;
class QProgressBar;
class QPushButton;

// "path: reason" a line, then "and N more" when more failed.
QString failed_files_text(const FailedFiles& failed);
// The add-on's updates, the newest first, at most `lines` of them: "2026-12-16 09:43
// 1.0 → 2.0, 115 files changed, 1.20 MiB fetched", with ", undone" or ", not finished".
QString history_text(const UndoSummary& s, int lines);

class DetailPage : public QWidget {
  Q_OBJECT
 public:
  explicit DetailPage(Session& session, QWidget* parent = nullptr);

  // Fills the page from `a`. Setting the check boxes here never runs a switch: showing an
  // add-on writes nothing, only a change made by the user does.
  void refresh_tab_one(const AddonPtr& a);
  // The monitor's 200 ms pass: the status (text, colour, explanation) and the update progress of `a` from `v`, its
  // snapshot of this pass with the pace of its update, and
  // whether its switches can be used.
  void refresh_status(const AddonPtr& a, const AddonView& v, Pace pace);

  // The page was opened by a click: the second click of a double-click would land on
  // whatever lies under the pointer here. Presses on the page's controls are dropped for
  // the double-click interval.
  void drop_clicks_briefly();

  // The button that started the page's last job, else the update's.
  QPushButton* job_button() const;
  // After a cancel that left the focus waiting on the page, hands it to the button that
  // started the job once that button can take it.
  void take_focus_back();

  QPushButton* back_button() const { return w_back_to_list_; }
  QPushButton* refresh_button() const { return w_refresh_one_; }
  QPushButton* check_button() const { return w_check_one_; }
  QPushButton* verify_button() const { return w_verify_one_; }
  QPushButton* update_button() const { return w_update_one_; }
  QPushButton* undo_button() const { return w_undo_one_; }

 signals:
  // "Show log": the log page, on the lines of `a`.
  void log_asked(const AddonPtr& a);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Starts `action` from `button`; on an add-on its user locked, says under the buttons
  // why nothing happens.
  void act(QPushButton* button, AddonAction action);
  void on_enable_changed(bool ticked);
  void on_beta_changed(bool ticked);
  void on_liveries_changed(bool ticked);
  // A switch the engine refused (a job holds the add-on) shows the record again.
  void after_switch(const Error& refused);
  // The status line in its colour, and its explanation.
  void show_status(const AddonView& v);
  // What is still to fetch: counted down while an update runs, left after a cancel.
  void show_counts(const AddonView& v);
  void show_switches(const AddonView& v);
  void show_progress(const AddonView& v, Pace pace);
  // Greys the switches out, saying why, and offers the cancel, while a job holds the add-on.
  void show_claim(bool claimed);
  // The files that failed in the add-on's last update, when any did.
  void show_failed(const Addon& a);
  // The space its undo data takes and its last updates, when it had any; the undo button
  // usable while there is an update to undo and no job runs.
  void show_undo(const Addon& a);

  Session& session_;
  AddonPtr shown_;  // the add-on the switches act on
  ElidedLabel *one_name_, *one_version_, *one_folder_, *one_status_;
  // "Unsigned repository", or who signs it and until when.
  ElidedLabel* one_signing_;
  QLabel* one_error_;
  QLabel* one_note_;  // why the last action did nothing
  QLabel *one_missing_, *one_replace_, *one_download_;
  QLabel* one_failed_;  // the files that failed, with why
  QWidget* failed_box_;  // the list and the button that opens the log
  QLabel *one_undo_, *one_history_;
  QWidget* undo_box_;  // the space the undo data takes, and the button
  std::optional<UndoSummary> undo_shown_;
  QFormLayout* form_;
  QProgressBar* one_progress_;
  QCheckBox *one_enable_, *one_beta_, *one_liveries_;
  QPushButton *w_back_to_list_, *w_refresh_one_, *w_check_one_, *w_verify_one_, *w_update_one_, *w_undo_one_,
      *w_cancel_one_, *w_open_log_;
  QElapsedTimer opened_;
  QPointer<QPushButton> started_by_, refocus_;
};
