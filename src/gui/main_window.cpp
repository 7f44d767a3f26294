#include "gui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "base/session_log.h"
#include "gui/about.h"
#include "gui/addon_actions.h"
#include "gui/addon_list.h"
#include "gui/detail_page.h"
#include "gui/elided_label.h"
#include "gui/exit_window.h"
#include "gui/gui_events.h"
#include "gui/log_page.h"
#include "gui/options_page.h"
#include "gui/reflow_grid.h"
#include "gui/theme.h"
#include "gui/tooltip.h"
#include "gui/update_progress.h"
#include "session/session.h"

namespace {

QString window_title() { return QStringLiteral("QuillMarten Updater v") + QString::fromUtf8(version); }

QLabel* bold_label(const char* name, const char* text, Qt::Alignment align, QWidget* parent) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setObjectName(QString::fromUtf8(name));
  l->setAlignment(align | Qt::AlignVCenter);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

QLabel* status_label(const char* name, const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromUtf8(name));
  return l;
}

QPushButton* named_button(const char* name, const char* text, QWidget* parent) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setObjectName(QString::fromUtf8(name));
  return b;
}

QString jobs_text(int n) { return QString::asprintf("Jobs running: %3d", n); }
QString downloads_text(int n) { return QString::asprintf("Concurrent downloads : %2d", n); }
QString remaining_text(long long n) { return QString::asprintf("Downloads remaining: %4lld", n); }

// A row whose columns share the width equally, wrapping onto more rows when narrow: at
// the largest text sizes, three rows keep the page within a 1280 pixel wide screen.
ReflowGrid* equal_row(std::initializer_list<QWidget*> cells) {
  auto* g = new ReflowGrid(3);
  for (QWidget* w : cells) g->addWidget(w);
  return g;
}

}  // namespace

MainWindow::MainWindow(Session& session, Contents contents) : session_(session) {
  setWindowTitle(window_title());
  if (contents == Contents::Now) build_contents();
}

void MainWindow::build_contents() {
  if (has_contents()) return;
  // Status bar widgets.
  w_busy_ = new QProgressBar(this);
  w_busy_->setObjectName("w_busy");
  w_busy_->setRange(0, 0);  // endless
  w_busy_->setTextVisible(false);
  w_busy_->hide();
  l_busy_ = status_label("l_busy", jobs_text(0), this);
  l_down_ = status_label("l_down", downloads_text(0), this);
  w_remaining_ = status_label("w_remaining", remaining_text(0), this);
  w_transfer_ = new ElidedLabel(this);
  w_transfer_->setObjectName("w_transfer");
  w_cancel_all_ = named_button("w_cancel_all", "Cancel all", this);
  w_cancel_all_->hide();
  connect(w_cancel_all_, &QPushButton::clicked, this, [this] { session_.cancel_all(); });

  model_ = new AddonListModel(session_, this);
  w_list_ = new AddonListView(this);
  w_list_->setObjectName("w_list");
  w_list_->setModel(model_);
  auto* rows = new AddonRowDelegate(w_list_);
  w_list_->setItemDelegate(rows);
  // The rows may shrink down to their narrowest columns, and no further; the window
  // opens wide enough for whole rows (AddonListView::sizeHint).
  QStyleOptionViewItem row_option;
  row_option.font = w_list_->font();
  w_list_->setMinimumWidth(rows->sizeHint(row_option, {}).width() + 2 * w_list_->frameWidth() +
                           w_list_->style()->pixelMetric(QStyle::PM_ScrollBarExtent));

  w_count_ = bold_label("w_count", "0 addon managed", Qt::AlignLeft, this);
  // Until the first job, on a list where nothing has been compared yet.
  w_hint_ = new QLabel("Check all available updates to see what changed", this);
  w_hint_->setObjectName("w_hint");
  w_hint_->setWordWrap(true);
  w_search_ = new QLineEdit(this);
  w_search_->setObjectName("w_search");
  w_search_->setPlaceholderText("Search addons");
  clear_button_when_typed(w_search_);
  connect(w_search_, &QLineEdit::textChanged, this, &MainWindow::on_search);
  w_sort_ = new QComboBox(this);
  w_sort_->setObjectName("w_sort");
  w_sort_->addItems({"Sort by name", "Sort by status"});
  connect(w_sort_, &QComboBox::currentIndexChanged, this, [this](int i) {
    model_->set_order(i == 1 ? ListOrder::ByStatus : ListOrder::ByName);
  });
  w_rescan_all_ = named_button("w_rescan_all", "Check for new addons", this);
  w_refresh_all_ = named_button("w_refresh_all", "Rescan all local configurations", this);
  w_check_all_ = named_button("w_check_all", "Check all available updates", this);
  w_verify_all_ = named_button("w_verify_all", "Verify all files", this);
  w_update_all_ = named_button("w_update_all", "Update or repair all addons", this);
  w_update_all_->setProperty("prominent", true);

  chk_aircraft_ = new QCheckBox("Aircraft", this);
  chk_aircraft_->setObjectName("chk_aircraft");
  chk_sceneries_ = new QCheckBox("Sceneries", this);
  chk_sceneries_->setObjectName("chk_sceneries");
  chk_plugins_ = new QCheckBox("Plugins", this);
  chk_plugins_->setObjectName("chk_plugins");
  const std::pair<QCheckBox*, bool KindFilter::*> filters[] = {{chk_aircraft_, &KindFilter::aircraft},
                                                                 {chk_sceneries_, &KindFilter::sceneries},
                                                                 {chk_plugins_, &KindFilter::plugins}};
  for (const auto& [box, kind] : filters) {
    connect(box, &QCheckBox::toggled, this, [this, kind = kind](bool ticked) { on_filter(kind, ticked); });
    // Ticking from the filter runs the handler, so the counter is right before the window shows.
    const bool shown = session_.filter().*kind;
    box->setChecked(shown);
    if (!shown) on_filter(kind, false);
  }

  tab_all_ = build_list_page();

  connect(w_rescan_all_, &QPushButton::clicked, this, [this] {
    LogInfo("User action: Check for new addons");
    session_.build_addons_list();
    redraw_list();
    show_count();
  });
  connect(w_refresh_all_, &QPushButton::clicked, this, [this] {
    started_by_ = w_refresh_all_;
    LogInfo("User action: Rescan all local configurations");
    session_.refresh_all(shown_list());
    redraw_list();
    show_count();
  });
  connect(w_check_all_, &QPushButton::clicked, this, [this] {
    started_by_ = w_check_all_;
    LogInfo("User action: Check all available updates");
    session_.check_all(shown_list());
    redraw_list();
    show_count();
  });
  connect(w_verify_all_, &QPushButton::clicked, this, [this] {
    started_by_ = w_verify_all_;
    LogInfo("User action: Verify all files");
    session_.verify_all(shown_list());
    redraw_list();
    show_count();
  });
  connect(w_update_all_, &QPushButton::clicked, this, [this] {
    started_by_ = w_update_all_;
    LogInfo("User action: Update or repair all addons");
    if (!update_may_start(session_, this)) return;
    session_.update_all(shown_list());
    redraw_list();
    show_count();
  });

  tab_one_ = new DetailPage(session_, this);
  options_ = new OptionsPage(session_, this);
  QWidget* about = make_about_page(this);

  first_place_ = new QStackedWidget(this);
  first_place_->addWidget(tab_all_);
  first_place_->addWidget(tab_one_);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("tabs");
  tabs_->setTabPosition(QTabWidget::North);
  tabs_->addTab(first_place_, "Addons");
  tabs_->addTab(options_, "Options");
  tabs_->addTab(about, QIcon(resourceQuillmartenavatarPng), "About");
  log_ = new LogPage(session_, this);
  tabs_->addTab(log_, "Log");
  connect(tab_one_, &DetailPage::log_asked, this, &MainWindow::show_log);

  connect(w_list_, &AddonListView::row_opened, this, &MainWindow::on_row_opened);
  connect(w_list_, &QAbstractItemView::clicked, tab_one_, &DetailPage::drop_clicks_briefly);
  connect(w_list_, &AddonListView::badge_tapped, this, &MainWindow::on_badge);
  connect(w_list_, &AddonListView::row_menu, this, &MainWindow::on_row_menu);
  connect(tab_one_->back_button(), &QPushButton::clicked, this, &MainWindow::show_list_page);
  // The hint goes with the first job, however short: a quick one may end before its count
  // reaches the window.
  for (QPushButton* b : {w_check_all_, w_verify_all_, w_update_all_, tab_one_->check_button(),
                         tab_one_->verify_button(), tab_one_->update_button()})
    connect(b, &QPushButton::clicked, w_hint_, &QWidget::hide);

  show_count();
  redraw_list();

  auto* status_bar = new QGridLayout;
  // The sizes and the rate need more room than a counter, the moving bar less.
  QWidget* const cells[] = {l_down_, l_busy_, w_remaining_, w_cancel_all_, w_transfer_, w_busy_};
  const int stretch[] = {2, 2, 2, 0, 4, 1};
  for (int i = 0; i < int(std::size(cells)); ++i) {
    status_bar->addWidget(cells[i], 0, i);
    status_bar->setColumnStretch(i, stretch[i]);
  }
  auto* content = new QVBoxLayout(this);
  content->addWidget(tabs_, 1);
  content->addLayout(status_bar);

  // The search is a filter too: the work started and the downloads counted stay those of
  // the list shown when it started. The sort stays usable, to follow the work.
  job_controls_ = {chk_aircraft_,
                   chk_sceneries_,
                   chk_plugins_,
                   w_refresh_all_,
                   w_check_all_,
                   w_verify_all_,
                   w_update_all_,
                   w_rescan_all_,
                   tab_one_->refresh_button(),
                   tab_one_->check_button(),
                   tab_one_->verify_button(),
                   tab_one_->update_button(),
                   w_search_};

  // Tab goes through the list page in reading order, the list last.
  QWidget* const tab_chain[] = {tabs_->tabBar(), chk_aircraft_, chk_sceneries_, chk_plugins_,
                                w_rescan_all_,   w_refresh_all_, w_check_all_,  w_verify_all_,
                                w_update_all_,   w_search_,      w_sort_,       w_list_};
  for (std::size_t i = 1; i < std::size(tab_chain); ++i) setTabOrder(tab_chain[i - 1], tab_chain[i]);
  w_list_->setFocus();

  // From here on the engine reports to this window.
  events_ = std::make_shared<GuiEvents>(this);
  session_.set_job_events(events_);
  // Jobs may already run (a window built again in the same process): show the truth.
  const int running = session_.jobs_running();
  if (running > 0) show_jobs(running, true);

  // Built into a window already on screen: its children show now rather than at the event
  // loop's next turn, so that the window is measured with them.
  if (isVisible())
    for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (!w->isWindow() && !w->testAttribute(Qt::WA_WState_ExplicitShowHide)) w->show();
}

MainWindow::~MainWindow() {
  if (!has_contents()) return;  // closed before its contents were built
  events_->detach();
  if (session_.job_events() == events_) session_.set_job_events(nullptr);
}

QWidget* MainWindow::build_list_page() {
  auto* page = new QWidget(this);
  page->setObjectName("tab_all");
  auto* filters_label = bold_label("l_filters", "Filters :", Qt::AlignRight, page);
  auto* top = new QVBoxLayout;
  top->addLayout(equal_row({filters_label, chk_aircraft_, chk_sceneries_, chk_plugins_, w_rescan_all_}));
  top->addLayout(equal_row({w_count_, w_refresh_all_, w_check_all_, w_verify_all_, w_update_all_}));
  auto* find = new QHBoxLayout;
  find->addWidget(w_search_, 1);
  find->addWidget(w_sort_);
  auto* box = new QVBoxLayout(page);
  box->addLayout(top);
  box->addWidget(w_hint_);
  box->addLayout(find);
  box->addWidget(w_list_, 1);
  return page;
}

AddonList MainWindow::shown_list() const { return *session_.list_filtered(); }

void MainWindow::on_filter(bool KindFilter::*kind, bool ticked) {
  KindFilter filter = session_.filter();
  filter.*kind = ticked;
  session_.set_filter(filter);
  // The list itself follows at the monitor's next redraw.
  show_count();
}

void MainWindow::on_search(const QString& text) {
  KindFilter filter = session_.filter();
  filter.name = text.toStdString();
  session_.set_filter(filter);
  show_count();
  // As the user types: the rows follow at once.
  redraw_list();
}

void MainWindow::show_count() {
  const auto shown = qsizetype(session_.list_filtered()->size());
  const QString search = QString::fromStdString(session_.filter().name);
  if (search.isEmpty()) {
    w_count_->setText(QStringLiteral("Managed addons : %1").arg(shown));
    w_list_->set_empty_text({});
    return;
  }
  // Found out of how many: a search that finds one add-on must not read as one managed.
  w_count_->setText(
      QStringLiteral("Managed addons : %1 of %2").arg(shown).arg(qsizetype(session_.list_addons()->size())));
  w_list_->set_empty_text(shown == 0 ? QStringLiteral("No add-on matches \"%1\"").arg(search) : QString());
}

void MainWindow::on_badge(int row) {
  const AddonPtr a = model_->addon(row);
  if (!a) return;
  if (!a->view().beta_installed) {
    auto* box = new QMessageBox(QMessageBox::Critical, "Error", "There is no beta source for this addon.",
                                QMessageBox::Ok, this);
    box->setObjectName("no_beta_dialog");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return;
  }
  // Refused while a job works on the add-on, which keeps its repository: the badge keeps
  // showing the truth, and says why it did not change.
  QString refused;
  if (a->claimed())
    refused = QString::fromUtf8(job_holds_addon_text);
  else if (Error e = a->ToggleBeta())
    refused = QString::fromStdString(e.text());
  redraw_list();
  if (refused.isEmpty()) return;
  const QRect badge = w_list_->badge_rect(row);
  show_plain_tooltip(w_list_->viewport()->mapToGlobal(badge.bottomLeft()), refused, w_list_->viewport(), badge);
}

void MainWindow::on_row_opened(int row) {
  const AddonPtr a = model_->addon(row);
  if (!a) return;  // a row past the end of a list that just shrank
  selected_ = a;
  w_list_->setCurrentIndex(model_->index(row));
  first_place_->setCurrentWidget(tab_one_);
  tabs_->setCurrentIndex(0);
  tab_one_->refresh_tab_one(a);
  // The keyboard carries on in the page; Esc brings it back.
  tab_one_->setFocus();
  LogDebug("Selected :", a->view().name);
}

void MainWindow::on_row_menu(int row, const QPoint& global, bool keyboard) {
  const AddonPtr a = model_->addon(row);
  if (!a) return;
  // The row acted on is the current one: a sort by status keeps it in sight.
  w_list_->setCurrentIndex(model_->index(row));
  auto* menu = new QMenu(w_list_);
  menu->setObjectName("row_menu");
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const auto add = [menu](const char* name, const char* text) {
    QAction* act = menu->addAction(QString::fromUtf8(text));
    act->setObjectName(QString::fromUtf8(name));
    return act;
  };
  // As the page's buttons: no new work while any job runs.
  const bool idle = session_.jobs_running() == 0;
  const std::tuple<const char*, const char*, AddonAction> jobs[] = {
      {"act_check", "Check available updates", AddonAction::Check},
      {"act_verify", "Verify all files", AddonAction::Verify},
      {"act_update", "Update or repair addon", AddonAction::Update},
      {"act_undo", "Undo last update", AddonAction::Undo}};
  for (const auto& [name, text, action] : jobs) {
    QAction* act = add(name, text);
    act->setEnabled(idle && (action != AddonAction::Undo || a->undo_summary().can_undo));
    connect(act, &QAction::triggered, this, [this, a, action = action] {
      const QString refused = start_addon_action(session_, a, action, this);
      redraw_list();
      const int at = model_->row_of(a);
      if (refused.isEmpty() || at < 0) return;
      const QRect rect = w_list_->visualRect(model_->index(at));
      show_plain_tooltip(w_list_->viewport()->mapToGlobal(rect.bottomLeft()), refused, w_list_->viewport(), rect);
    });
  }
  if (a->claimed())
    connect(add("act_cancel", "Cancel"), &QAction::triggered, this, [this, a] { session_.cancel(a); });
  menu->addSeparator();
  connect(add("act_open_folder", "Open folder"), &QAction::triggered, this, [a] { open_addon_folder(a); });
  connect(add("act_show_log", "Show log"), &QAction::triggered, this, [this, a] { show_log(a); });
  if (keyboard)
    for (QAction* act : menu->actions())
      if (act->isEnabled() && !act->isSeparator()) {
        menu->setActiveAction(act);
        break;
      }
  menu->popup(global);
}

void MainWindow::show_log(const AddonPtr& a) {
  log_->show_addon(a);
  tabs_->setCurrentWidget(log_);
}

void MainWindow::show_list_page() {
  first_place_->setCurrentWidget(tab_all_);
  tabs_->setCurrentIndex(0);
  // Back on the row that was opened, wherever the sort has moved it.
  const int row = model_->row_of(selected_);
  if (row >= 0) {
    w_list_->setCurrentIndex(model_->index(row));
    w_list_->scrollTo(model_->index(row));
  }
  w_list_->setFocus();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  const bool back = event->key() == Qt::Key_Escape || event->key() == Qt::Key_Backspace;
  if (back && has_contents() && event->modifiers() == Qt::NoModifier && tabs_->currentIndex() == 0 &&
      first_place_->currentWidget() == tab_one_) {
    show_list_page();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MainWindow::start_startup_action() {
  // The starters count their jobs in and return at once.
  if (session_.conf.Startup == 1) session_.check_all(shown_list());
  if (session_.conf.Startup == 2 && update_may_start(session_, this)) session_.update_all(shown_list());
  const int running = session_.jobs_running();
  if (running > 0) show_jobs(running, true);
}

void MainWindow::start_monitor() {
  if (monitor_) return;
  monitor_ = new QTimer(this);
  monitor_->setInterval(200);
  connect(monitor_, &QTimer::timeout, this, &MainWindow::monitor_pass);
  monitor_->start();
}

void MainWindow::monitor_pass() {
  show_remaining(session_.remaining_downloads());
  redraw_list();
  show_transfer();
  if (!selected_) return;
  // The row's snapshot of this pass, unless a filter hides the add-on's row.
  if (const auto* shown = model_->snapshot(model_->row_of(selected_)))
    tab_one_->refresh_status(selected_, shown->view, shown->pace);
  else
    tab_one_->refresh_status(selected_, selected_->view(), {});
}

void MainWindow::show_jobs(int n_busy, bool busy) {
  for (QWidget* w : job_controls_) w->setEnabled(!busy);
  if (busy) w_hint_->hide();
  if (!busy && w_cancel_all_->hasFocus()) {
    // Back where the work was started, rather than on whatever control follows the button.
    QWidget* back = first_place_->currentWidget() == tab_one_ ? tab_one_->job_button() : started_by_.data();
    (back ? back : w_list_)->setFocus();
  }
  tab_one_->take_focus_back();
  w_busy_->setVisible(busy);
  w_cancel_all_->setVisible(busy);
  l_busy_->setText(jobs_text(n_busy));
}

void MainWindow::show_downloads(int n_down) { l_down_->setText(downloads_text(n_down)); }

void MainWindow::show_remaining(long long remaining) { w_remaining_->setText(remaining_text(remaining)); }

void MainWindow::show_transfer() {
  const auto t = model_->totals();
  w_transfer_->show_text(t ? QStringLiteral("Total: ") + bytes_text(t->done, t->bytes, t->rate, true)
                           : QString());
}

void MainWindow::redraw_list() {
  const auto in_sight = [this] {
    const QModelIndex current = w_list_->currentIndex();
    return current.isValid() && w_list_->viewport()->rect().intersects(w_list_->visualRect(current));
  };
  const bool seen = in_sight();
  model_->redraw(w_list_->order_held());
  // Sorted by status, the row the user is on (just opened, cancelled, picked with the
  // arrows) moves with its add-on: it stays in sight rather than leave the screen.
  if (seen && !in_sight()) w_list_->scrollTo(w_list_->currentIndex());
}

void MainWindow::refill_detail() {
  if (selected_) tab_one_->refresh_tab_one(selected_);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!closed_) {
    closed_ = true;
    if (monitor_) monitor_->stop();
    LogInfo("QuillMarten Updater exiting nicely from GUI session");
    session_.save_config();
  }
  event->accept();
}

namespace {

// Whole rows when the screen has room for them; the rows cut their text otherwise.
void fit_to_screen(QWidget& window) {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QSize room = screen->availableGeometry().size();
    window.resize(window.sizeHint().boundedTo(room).expandedTo(window.minimumSizeHint()));
  }
}

// The bare window's size, near what its contents will ask for, without measuring text:
// the first text measured costs more than the rest of the start.
void size_before_contents(QWidget& window, float text_size) {
  QSize guess(qRound(text_size * 80), qRound(text_size * 44));
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    guess = guess.boundedTo(screen->availableGeometry().size());
  window.resize(guess);
}

}  // namespace

void main_gui(Session& session) {
  // The window comes up bare, then gets its widgets on the event loop's first turn: the
  // pilot sees it at once rather than after the fonts were read and every page laid out.
  MainWindow window(session, MainWindow::Contents::Later);
  size_before_contents(window, session.text_size());
  window.show();
  // Nothing may turn the event loop before exec(): a close handled then (the terminate
  // signal's) would not end the loop, and the program would stay without a window.
  QTimer::singleShot(0, &window, [&window] {
    if (!window.isVisible()) return;  // closed already: no widgets, no action at start
    window.build_contents();
    window.start_monitor();
    fit_to_screen(window);
    // The action at start waits for the widgets, so its jobs do not compete with them.
    QTimer::singleShot(0, &window, &MainWindow::start_startup_action);
  });
  QApplication::exec();
}

void exit_gui(const std::string& wd) {
  NotFoundWindow window(wd);
  QObject::connect(&window, &NotFoundWindow::understood, [] {
    std::fflush(nullptr);
    std::_Exit(0);
  });
  window.show();
  QApplication::exec();
}
