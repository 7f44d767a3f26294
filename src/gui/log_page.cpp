/*
 * Reads the session log into memory and shows the lines that pass two filters, an add-on's folder
 * and a search text. reload() reads the file and rebuilds the add-on choice, then calls refill(),
 * which filters the copy in memory. Typing or choosing calls refill() alone, so it does not touch
 * the disk. The session is held by reference and must outlive the page.
 */
#include "gui/log_page.h"

#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/paths.h"
#include "base/session_log.h"
#include "gui/theme.h"
#include "session/session.h"

namespace {

// Past this the log is read from its end: what went on lately is what the pilot looks for.
constexpr qint64 most_read = 16 << 20;

QString read_log(const Session& session) {
  QFile f(QString::fromStdString(join_path(session.xp_path(), session_log_name)));
  // A log that cannot be opened reads as empty, and the page then says there is no line to show.
  if (!f.open(QIODevice::ReadOnly)) return {};
  // A 20 MiB log skips its first 4 MiB; the cut can fall inside a line, so the first one may be a
  // fragment.
  if (f.size() > most_read) f.seek(f.size() - most_read);
  return QString::fromUtf8(f.readAll());
}

}  // namespace

// The folder must match in case, the search need not. With both empty, "a", "Error b", "c" come
// back as "Error b", "a", "c".
QStringList log_lines_shown(const QString& log, const QString& folder, const QString& search) {
  QStringList errors, others;
  for (const QString& line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    if (!folder.isEmpty() && !line.contains(folder)) continue;
    if (!search.isEmpty() && !line.contains(search, Qt::CaseInsensitive)) continue;
    (line.contains(QLatin1String("error"), Qt::CaseInsensitive) ? errors : others) << line;
  }
  return errors + others;
}

LogPage::LogPage(const Session& session, QWidget* parent) : QWidget(parent), session_(session) {
  setObjectName("tab_log");
  addon_ = new QComboBox(this);
  addon_->setObjectName("log_addon");
  search_ = new QLineEdit(this);
  search_->setObjectName("log_search");
  search_->setPlaceholderText("Search the log");
  clear_button_when_typed(search_);
  copy_ = new QPushButton("Copy", this);
  copy_->setObjectName("log_copy");
  count_ = new QLabel(this);
  count_->setObjectName("log_count");
  text_ = new QPlainTextEdit(this);
  text_->setObjectName("log_text");
  text_->setReadOnly(true);
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

  auto* top = new QHBoxLayout;
  top->addWidget(addon_, 1);
  top->addWidget(search_, 2);
  top->addWidget(copy_);
  auto* box = new QVBoxLayout(this);
  box->addLayout(top);
  box->addWidget(count_);
  box->addWidget(text_, 1);

  connect(addon_, &QComboBox::currentIndexChanged, this, &LogPage::refill);
  connect(search_, &QLineEdit::textChanged, this, &LogPage::refill);
  connect(copy_, &QPushButton::clicked, this, [this] { QGuiApplication::clipboard()->setText(text_->toPlainText()); });
}

void LogPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  reload();
}

void LogPage::show_addon(const AddonPtr& a) {
  reload();
  // Index 0 is "All add-ons"; findData() gives -1 for an add-on no longer in the list, which falls
  // back to it. A changed index runs refill() through its signal.
  const int at = a ? addon_->findData(QString::fromStdString(a->base_path)) : 0;
  addon_->setCurrentIndex(std::max(at, 0));
}

void LogPage::reload() {
  log_ = read_log(session_);
  // The add-ons as the list has them now, keeping the one chosen.
  const QString chosen = addon_->currentData().toString();
  {
    // Clearing and filling the box would emit currentIndexChanged and run refill() on a half-built
    // list; the single call at the end serves instead.
    const QSignalBlocker quiet(addon_);
    addon_->clear();
    addon_->addItem("All add-ons", QString());
    for (const AddonPtr& a : *session_.list_addons()) {
      const AddonView v = a->view();
      addon_->addItem(QString::fromStdString(v.name), QString::fromStdString(v.base_path));
    }
    addon_->setCurrentIndex(std::max(addon_->findData(chosen), 0));
  }
  refill();
}

void LogPage::refill() {
  const QStringList lines = log_lines_shown(log_, addon_->currentData().toString(), search_->text());
  text_->setPlainText(lines.join(QLatin1Char('\n')));
  count_->setText(lines.isEmpty() ? QStringLiteral("No line to show") : QStringLiteral("%1 lines, errors first").arg(lines.size()));
}
