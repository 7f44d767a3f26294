#include "gui/options_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "base/session_log.h"
#include "session/session.h"

namespace {

const QString s_startup[] = {
    QStringLiteral("Only show list of managed addons"),
    QStringLiteral("Check for all available updates"),
    QStringLiteral("Perform all available updates"),
};

QString text_size_label(float size, bool changed) {
  QString s = QString::asprintf("Text size: %.0f", double(size));
  if (changed) s += QStringLiteral(" (restart application to take change in account)");
  return s;
}

QSlider* make_slider(const char* name, int min, int max, QWidget* parent) {
  auto* s = new QSlider(Qt::Horizontal, parent);
  s->setObjectName(QString::fromUtf8(name));
  s->setRange(min, max);
  s->setSingleStep(1);
  s->setPageStep(1);
  return s;
}

}  // namespace

int slider_position(double value, int min, int max) {
  const double clamped = std::clamp(value, double(min), double(max));
  return int(std::ceil(clamped - 0.5));
}

OptionsPage::OptionsPage(Session& session, QWidget* parent) : QWidget(parent), session_(session) {
  Preferences& conf = session.conf;
  setObjectName("tab_options");

  max_dl_label_ = new QLabel("Max concurrent downloads: 0", this);
  max_dl_label_->setObjectName("max_dl_label");
  max_dl_slider_ = make_slider("max_dl_slider", 1, 32, this);
  connect(max_dl_slider_, &QSlider::valueChanged, this, &OptionsPage::on_downloads_moved);
  // Taking the stored value runs the handler once, as moving the slider there would.
  const int downloads = slider_position(double(conf.Downloads), 1, 32);
  {
    const QSignalBlocker quiet(max_dl_slider_);
    max_dl_slider_->setValue(downloads);
  }
  on_downloads_moved(downloads);
  max_dl_label_->setText(QStringLiteral("Max concurrent downloads: %1").arg(conf.Downloads));

  txt_size_label_ = new QLabel("Text size: 0", this);
  txt_size_label_->setObjectName("txt_size_label");
  txt_size_slider_ = make_slider("txt_size_slider", 10, 32, this);
  connect(txt_size_slider_, &QSlider::valueChanged, this, &OptionsPage::on_text_size_moved);
  const int size = slider_position(double(conf.TextSize), 10, 32);
  {
    const QSignalBlocker quiet(txt_size_slider_);
    txt_size_slider_->setValue(size);
  }
  on_text_size_moved(size);
  txt_size_label_->setText(text_size_label(conf.TextSize, false));

  auto* log_check = new QCheckBox("Verbose logging (for support only)", this);
  log_check->setObjectName("log_check");
  log_check->setChecked(conf.Verbose.load());
  connect(log_check, &QCheckBox::toggled, this, [this](bool b) { session_.set_verbose(b); });

  auto* l_startup = new QLabel("Automatic action on startup : ", this);
  l_startup->setObjectName("l_startup");
  auto* c_startup = new QComboBox(this);
  c_startup->setObjectName("c_startup");
  for (const QString& option : s_startup) c_startup->addItem(option);
  c_startup->setPlaceholderText("(Select one)");
  c_startup->setCurrentIndex(int(conf.Startup));
  // textActivated comes from the user only, and also when the same option is chosen again.
  connect(c_startup, &QComboBox::textActivated, this, &OptionsPage::on_startup_chosen);

  auto* l_speed = new QLabel("Download speed limit (0 = no limit)", this);
  l_speed->setObjectName("l_speed_limit");
  speed_limit_ = new QDoubleSpinBox(this);
  speed_limit_->setObjectName("speed_limit");
  speed_limit_->setDecimals(2);
  // Applies at once, to the downloads running too; typing waits for Enter or the focus
  // to leave, so "15" is never taken for 1 on the way.
  speed_limit_->setKeyboardTracking(false);
  speed_unit_ = new QComboBox(this);
  speed_unit_->setObjectName("speed_unit");
  speed_unit_->addItems({QStringLiteral("MiB/s"), QStringLiteral("KiB/s")});
  // A small limit reads best in KiB/s, where two decimals hold it exactly.
  show_speed_limit(conf.SpeedLimit > 0 && conf.SpeedLimit < 1 ? SpeedUnit::KiB : SpeedUnit::MiB);
  connect(speed_limit_, &QDoubleSpinBox::valueChanged, this, [this](double value) {
    session_.set_speed_limit(speed_unit_->currentIndex() == int(SpeedUnit::KiB) ? value / 1024 : value);
  });
  connect(speed_unit_, &QComboBox::currentIndexChanged, this,
          [this](int unit) { show_speed_limit(SpeedUnit(unit)); });
  auto* speed = new QHBoxLayout;
  speed->addWidget(speed_limit_, 1);
  speed->addWidget(speed_unit_);

  auto* l_undo = new QLabel("Updates kept for undo (0 = none)", this);
  l_undo->setObjectName("l_undo_kept");
  auto* undo_kept = new QSpinBox(this);
  undo_kept->setObjectName("undo_kept");
  undo_kept->setRange(0, int(max_undo_kept));
  undo_kept->setValue(int(std::clamp<std::int64_t>(conf.UndoKept, 0, max_undo_kept)));
  // Read by each update as it ends, which removes the old files of updates past it.
  connect(undo_kept, &QSpinBox::valueChanged, this, [this](int n) {
    session_.conf.UndoKept = n;
    LogInfo("Updates kept for undo set to", n);
  });

  auto* form = new QFormLayout;
  form->addRow(l_startup, c_startup);
  form->addRow(l_speed, speed);
  form->addRow(l_undo, undo_kept);
  auto* box = new QVBoxLayout(this);
  box->addLayout(form);
  box->addWidget(log_check);
  box->addWidget(max_dl_label_);
  box->addWidget(max_dl_slider_);
  box->addWidget(txt_size_label_);
  box->addWidget(txt_size_slider_);
  box->addStretch(1);
}

void OptionsPage::show_speed_limit(SpeedUnit unit) {
  const double per_mib = unit == SpeedUnit::KiB ? 1024 : 1;
  const QSignalBlocker quiet_box(speed_limit_), quiet_unit(speed_unit_);
  speed_unit_->setCurrentIndex(int(unit));
  speed_limit_->setRange(0, max_speed_limit * per_mib);
  speed_limit_->setSingleStep(unit == SpeedUnit::KiB ? 64 : 0.5);
  speed_limit_->setValue(session_.conf.SpeedLimit * per_mib);
  // The box holds two decimals: the limit in force is the one it shows, never a hidden
  // third decimal.
  const double shown = speed_limit_->value() / per_mib;
  const auto bytes = [](double mib) { return std::llround(mib * 1024 * 1024); };
  if (bytes(shown) != bytes(session_.conf.SpeedLimit)) session_.set_speed_limit(shown);
}

void OptionsPage::on_startup_chosen(const QString& value) {
  for (int i = 0; i < 3; ++i)
    if (value == s_startup[i]) {
      session_.conf.Startup = i;
      break;
    }
  LogInfo("Select set to", value.toStdString());
}

void OptionsPage::on_downloads_moved(int value) {
  const Preferences& conf = session_.conf;
  if (value == conf.Downloads) return;
  // Refused while a job runs: the slider goes back to the limit in force.
  if (session_.set_download_limit(value)) {
    const QSignalBlocker quiet(max_dl_slider_);
    max_dl_slider_->setValue(int(conf.Downloads));
    return;
  }
  max_dl_label_->setText(QStringLiteral("Max concurrent downloads: %1").arg(conf.Downloads));
}

void OptionsPage::on_text_size_moved(int value) {
  Preferences& conf = session_.conf;
  const float size = float(value);
  if (size == conf.TextSize) return;
  // The window keeps its size until the next start; only the preference changes now.
  conf.TextSize = size;
  txt_size_label_->setText(text_size_label(conf.TextSize, true));
}
