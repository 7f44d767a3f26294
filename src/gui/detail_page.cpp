#include "gui/detail_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "base/checksum.h"
#include "base/session_log.h"
#include "gui/addon_actions.h"
#include "gui/colors.h"
#include "gui/elided_label.h"
#include "gui/reflow_grid.h"
#include "gui/tooltip.h"
#include "gui/update_progress.h"
#include "session/session.h"

namespace {

template <class Label = QLabel>
Label* named_label(const char* name, const char* text, QWidget* parent) {
  auto* l = new Label(QString::fromUtf8(text), parent);
  l->setObjectName(QString::fromUtf8(name));
  // Names, paths and messages come from add-on files and servers: never read them as markup.
  l->setTextFormat(Qt::PlainText);
  return l;
}

QCheckBox* named_box(const char* name, const char* text, QWidget* parent) {
  auto* b = new QCheckBox(QString::fromUtf8(text), parent);
  b->setObjectName(QString::fromUtf8(name));
  // As wide as its text: the focus frame and the click hug the words.
  b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return b;
}

QPushButton* named_button(const char* name, const char* text, QWidget* parent) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setObjectName(QString::fromUtf8(name));
  return b;
}

void set_text_color(QWidget* w, const QColor& c) {
  if (w->palette().color(QPalette::WindowText) == c) return;
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, c);
  w->setPalette(p);
}

// Ticks a box as the program, not the user: its handler must not run.
void set_quietly(QCheckBox* box, bool ticked) {
  const QSignalBlocker quiet(box);
  box->setChecked(ticked);
}

}  // namespace

QString failed_files_text(const FailedFiles& failed) {
  QStringList lines;
  for (const FailedFiles::File& f : failed.first)
    lines << QString::fromStdString(f.path) + QStringLiteral(": ") + QString::fromStdString(f.reason);
  if (failed.more > 0) lines << QStringLiteral("and %1 more").arg(failed.more);
  return lines.join(QLatin1Char('\n'));
}

QString history_text(const UndoSummary& s, int lines) {
  QStringList out;
  for (const UndoSummary::Update& u : s.updates) {
    if (out.size() == lines) break;
    QString line = QDateTime::fromSecsSinceEpoch(u.time).toString(QStringLiteral("yyyy-MM-dd HH:mm")) +
                   QStringLiteral("  %1 \u2192 %2, %3 files changed, %4 fetched")
                       .arg(QString::fromStdString(u.from), QString::fromStdString(u.to))
                       .arg(u.changed)
                       .arg(QString::fromStdString(NiceSize(u.fetched)));
    if (u.undone)
      line += QStringLiteral(", undone");
    else if (!u.ended)
      line += QStringLiteral(", not finished");
    out << line;
  }
  return out.join(QLatin1Char('\n'));
}

DetailPage::DetailPage(Session& session, QWidget* parent) : QWidget(parent), session_(session) {
  setObjectName("tab_one");
  w_back_to_list_ = named_button("w_back_to_list", "Back to list", this);
  w_refresh_one_ = named_button("w_refresh_one", "Reload configuration", this);
  w_check_one_ = named_button("w_check_one", "Check available updates", this);
  w_verify_one_ = named_button("w_verify_one", "Verify all files", this);
  w_update_one_ = named_button("w_update_one", "Update or repair addon", this);
  w_update_one_->setProperty("prominent", true);
  w_undo_one_ = named_button("w_undo_one", "Undo last update", this);
  w_cancel_one_ = named_button("w_cancel_one", "Cancel", this);
  w_cancel_one_->hide();
  w_open_log_ = named_button("w_open_log", "Show log", this);

  // One line each, cut at the window's edge with the whole text in the tooltip.
  one_name_ = named_label<ElidedLabel>("one_name", "name here", this);
  one_version_ = named_label<ElidedLabel>("one_version", "version here", this);
  one_folder_ = named_label<ElidedLabel>("one_folder", "folder here", this);
  one_signing_ = named_label<ElidedLabel>("one_signing", "signing here", this);
  // The status line is one line of coloured text, never wrapped.
  one_status_ = named_label<ElidedLabel>("one_status", "status here", this);
  one_status_->setWordWrap(false);
  one_status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  set_text_color(one_status_, to_qcolor(colornames::WHITE));
  one_progress_ = new QProgressBar(this);
  one_progress_->setObjectName("one_progress");
  one_progress_->setRange(0, 100);
  one_progress_->setTextVisible(true);
  one_progress_->setMinimumWidth(260);
  one_progress_->hide();
  one_error_ = named_label("one_error", "extra here", this);
  one_error_->setWordWrap(true);
  // A long address cannot wrap: it may run past the edge rather than widen the window,
  // and the tooltip tells it whole.
  one_error_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  one_enable_ = named_box("one_enable", "Enable online updates", this);
  one_beta_ = named_box("one_beta", "Enable beta channel", this);
  one_liveries_ = named_box("one_liveries", "Enable liveries updates", this);
  one_missing_ = named_label("one_missing", "missing here", this);
  one_replace_ = named_label("one_replace", "replace here", this);
  one_download_ = named_label("one_download", "download here", this);
  one_failed_ = named_label("one_failed", "", this);
  one_failed_->setWordWrap(true);
  one_failed_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Paths may be long: they wrap or run past the edge rather than widen the window.
  one_failed_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  failed_box_ = new QWidget(this);
  auto* failed_layout = new QVBoxLayout(failed_box_);
  failed_layout->setContentsMargins(0, 0, 0, 0);
  failed_layout->addWidget(one_failed_);
  failed_layout->addWidget(w_open_log_, 0, Qt::AlignLeft);
  one_undo_ = named_label("one_undo", "", this);
  // The undo sits with what it undoes: the page's top row stays as narrow as before.
  undo_box_ = new QWidget(this);
  auto* undo_layout = new QHBoxLayout(undo_box_);
  undo_layout->setContentsMargins(0, 0, 0, 0);
  undo_layout->addWidget(w_undo_one_);
  undo_layout->addWidget(one_undo_, 1);
  one_history_ = named_label("one_history", "", this);
  one_history_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

  auto* buttons = new ReflowGrid;
  for (QWidget* w : {w_back_to_list_, w_refresh_one_, w_check_one_, w_verify_one_, w_update_one_, w_cancel_one_})
    buttons->addWidget(w);

  auto* status_row = new QHBoxLayout;
  status_row->addWidget(one_status_);
  // The bar takes most of the room left, so its sizes, rate and time left show whole.
  status_row->addWidget(one_progress_, 3);
  status_row->addStretch(1);

  // Whether the repository is signed sits beside the version it vouches for: a row of its
  // own would push the page past a small screen at the largest text sizes.
  auto* version_row = new QHBoxLayout;
  version_row->addWidget(one_version_, 1);
  version_row->addWidget(one_signing_, 2);

  auto* form = form_ = new QFormLayout;
  form->setLabelAlignment(Qt::AlignLeft);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->addRow("               Name :", one_name_);
  form->addRow("            Version :", version_row);
  form->addRow("             Folder :", one_folder_);
  form->addRow("             Status :", status_row);
  form->addRow("         Extra info :", one_error_);
  form->addRow("", one_enable_);
  form->addRow("", one_beta_);
  form->addRow("", one_liveries_);
  form->addRow("      Missing files :", one_missing_);
  form->addRow("     Outdated files :", one_replace_);
  form->addRow(" Estimated download :", one_download_);
  form->addRow("       Failed files :", failed_box_);
  form->setRowVisible(failed_box_, false);
  form->addRow("          Undo data :", undo_box_);
  form->addRow("       Last updates :", one_history_);
  form->setRowVisible(undo_box_, false);
  form->setRowVisible(one_history_, false);
  // The padded labels line their colons up only in a fixed-width font.
  for (int r = 0; r < form->rowCount(); ++r)
    if (auto* item = form->itemAt(r, QFormLayout::LabelRole))
      if (auto* label = qobject_cast<QLabel*>(item->widget())) {
        QFont f = label->font();
        f.setFamily(QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
        label->setFont(f);
      }

  one_note_ = named_label("one_note", "", this);
  one_note_->setWordWrap(true);
  set_text_color(one_note_, to_qcolor(colornames::ORANGE));
  one_note_->hide();

  auto* page = new QVBoxLayout(this);
  page->addLayout(buttons);
  page->addWidget(one_note_);
  page->addLayout(form);
  page->addStretch(1);

  for (QWidget* w :
       std::initializer_list<QWidget*>{w_back_to_list_, w_refresh_one_, w_check_one_, w_verify_one_, w_update_one_,
                                       w_undo_one_, w_cancel_one_, w_open_log_, one_enable_, one_beta_, one_liveries_})
    w->installEventFilter(this);

  connect(one_enable_, &QCheckBox::toggled, this, &DetailPage::on_enable_changed);
  connect(one_beta_, &QCheckBox::toggled, this, &DetailPage::on_beta_changed);
  connect(one_liveries_, &QCheckBox::toggled, this, &DetailPage::on_liveries_changed);

  connect(w_refresh_one_, &QPushButton::clicked, this, [this] {
    if (!shown_) return;
    LogInfo("User : Refresh_one", shown_->base_path);
    started_by_ = w_refresh_one_;
    session_.refresh_one(shown_);
  });
  connect(w_check_one_, &QPushButton::clicked, this, [this] { act(w_check_one_, AddonAction::Check); });
  connect(w_verify_one_, &QPushButton::clicked, this, [this] { act(w_verify_one_, AddonAction::Verify); });
  connect(w_update_one_, &QPushButton::clicked, this, [this] { act(w_update_one_, AddonAction::Update); });
  connect(w_undo_one_, &QPushButton::clicked, this, [this] { act(w_undo_one_, AddonAction::Undo); });
  connect(w_cancel_one_, &QPushButton::clicked, this, [this] {
    if (shown_) session_.cancel(shown_);
  });
  connect(w_open_log_, &QPushButton::clicked, this, [this] { emit log_asked(shown_); });
}

void DetailPage::drop_clicks_briefly() { opened_.start(); }

void DetailPage::act(QPushButton* button, AddonAction action) {
  if (!shown_) return;
  const QString refused = start_addon_action(session_, shown_, action, this);
  one_note_->setText(refused);
  one_note_->setVisible(!refused.isEmpty());
  if (refused.isEmpty()) started_by_ = button;
}

bool DetailPage::eventFilter(QObject* watched, QEvent* event) {
  const bool press = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
  if (press && opened_.isValid() && opened_.elapsed() < QApplication::doubleClickInterval()) return true;
  return QWidget::eventFilter(watched, event);
}

void DetailPage::refresh_tab_one(const AddonPtr& a) {
  if (!a) return;
  if (a != shown_) one_note_->hide();
  shown_ = a;
  const AddonView v = a->view();
  one_name_->show_text(QString::fromStdString(v.name));
  one_version_->show_text(QString::fromStdString(v.version));
  one_folder_->show_text(QString::fromStdString(v.base_path));
  one_signing_->show_text(QString::fromStdString(v.signing));
  show_status(v);
  show_switches(v);
  show_claim(a->claimed());
  show_counts(v);
  show_progress(v, {});
  show_failed(*a);
  show_undo(*a);
}

void DetailPage::show_undo(const Addon& a) {
  const UndoSummary s = a.undo_summary();
  // The button follows the jobs at every pass; the texts only when the records changed.
  const bool usable = s.can_undo && session_.jobs_running() == 0;
  // Greyed out with the focus, the button would hand it to the next control, a switch that
  // one Space turns off: the page keeps it.
  if (!usable && w_undo_one_->hasFocus()) setFocus();
  w_undo_one_->setEnabled(usable);
  w_undo_one_->setToolTip(s.can_undo ? QString() : QStringLiteral("No update of this add-on has its old files kept"));
  if (undo_shown_ == s) return;
  undo_shown_ = s;
  form_->setRowVisible(undo_box_, !s.updates.empty());
  form_->setRowVisible(one_history_, !s.updates.empty());
  const QString kept = s.bytes > 0 ? QString::fromStdString(NiceSize(s.bytes)) + QStringLiteral(" of old files kept")
                                    : QStringLiteral("No old files kept");
  one_undo_->setText(kept + (s.can_undo ? QStringLiteral(": the last update can be undone") : QString()));
  // Three lines on the page, every record kept in the tooltip.
  one_history_->setText(history_text(s, 3));
  one_history_->setToolTip(plain_tooltip(history_text(s, int(s.updates.size()))));
}

void DetailPage::show_failed(const Addon& a) {
  const QString text = failed_files_text(a.failed_files());
  form_->setRowVisible(failed_box_, !text.isEmpty());
  if (text == one_failed_->text()) return;
  one_failed_->setText(text);
  one_failed_->setToolTip(plain_tooltip(text));
}

void DetailPage::refresh_status(const AddonPtr& a, const AddonView& v, Pace pace) {
  if (!a) return;
  // The colour and the explanation follow the text, so a new job never shows under the
  // colour or the explanation of the one before.
  show_status(v);
  one_signing_->show_text(QString::fromStdString(v.signing));
  show_counts(v);
  show_progress(v, pace);
  if (a == shown_) {
    show_claim(a->claimed());
    show_failed(*a);
    show_undo(*a);
  }
}

void DetailPage::show_status(const AddonView& v) {
  one_status_->show_text(QString::fromStdString(v.status.txt));
  set_text_color(one_status_, to_qcolor(status_color(v.status.code)));
  const QString err = QString::fromStdString(v.status.err);
  if (err == one_error_->text()) return;
  one_error_->setText(err);
  one_error_->setToolTip(plain_tooltip(err));
}

void DetailPage::show_counts(const AddonView& v) {
  one_missing_->setText(QString::number(v.stats.missing));
  one_replace_->setText(QString::number(v.stats.changed));
  one_download_->setText(QString::fromStdString(NiceSize(v.stats.download)));
}

void DetailPage::show_switches(const AddonView& v) {
  set_quietly(one_enable_, !v.disabled);
  one_beta_->setVisible(v.beta_installed);
  if (v.beta_installed) set_quietly(one_beta_, v.beta_enabled);
  one_liveries_->setVisible(v.genre == Aircraft);
  if (v.genre == Aircraft) set_quietly(one_liveries_, v.liveries);
}

void DetailPage::show_claim(bool claimed) {
  const QString why = claimed ? QString::fromUtf8(job_holds_addon_text) : QString();
  for (QCheckBox* box : {one_enable_, one_beta_, one_liveries_}) {
    box->setEnabled(!claimed);
    box->setToolTip(why);
  }
  if (!claimed && w_cancel_one_->hasFocus()) {
    // Hidden with the focus, the button would hand it to the next control, a switch that
    // one Space turns off: the focus goes back to the button that started the job, and
    // waits on the page while that button is still greyed out.
    refocus_ = job_button();
    setFocus();
  }
  w_cancel_one_->setVisible(claimed);
  take_focus_back();
}

QPushButton* DetailPage::job_button() const { return started_by_ ? started_by_.data() : w_update_one_; }

void DetailPage::take_focus_back() {
  if (!refocus_ || !refocus_->isEnabled()) return;
  if (hasFocus()) refocus_->setFocus();
  refocus_ = nullptr;
}

void DetailPage::show_progress(const AddonView& v, Pace pace) {
  const auto progress = update_progress(v, pace);
  one_progress_->setVisible(progress.has_value());
  if (!progress) return;
  one_progress_->setValue(progress->percent);
  one_progress_->setFormat(progress->text);
}

void DetailPage::after_switch(const Error& refused) {
  if (refused) show_switches(shown_->view());
}

void DetailPage::on_enable_changed(bool ticked) {
  if (!shown_) return;
  LogDebug("one_enable\t.OnChanged", *shown_);
  // Ticked means updates are enabled, that is the add-on is not disabled.
  after_switch(shown_->Disable(!ticked));
  if (ticked) one_note_->hide();
}

void DetailPage::on_beta_changed(bool ticked) {
  if (!shown_) return;
  LogDebug("one_beta.OnChanged", *shown_);
  after_switch(shown_->Beta(ticked));
}

void DetailPage::on_liveries_changed(bool ticked) {
  if (!shown_) return;
  after_switch(shown_->Liveries(ticked));
}
