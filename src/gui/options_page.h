#pragma once
// The Options tab: start-up action, verbose logging, download limit, speed limit (in MiB/s
// or KiB/s), updates kept for undo and text size.
// Changes go to the session's preferences at once; the close path saves them.
#include <QWidget>

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class Session;
class QSlider;

// A slider set from a stored number takes the nearest whole step inside its range;
// exactly half a step rounds down (12.5 gives 12, 12.6 gives 13).
int slider_position(double value, int min, int max);

class OptionsPage : public QWidget {
  Q_OBJECT
 public:
  explicit OptionsPage(Session& session, QWidget* parent = nullptr);

  QSlider* max_dl_slider() const { return max_dl_slider_; }
  QSlider* txt_size_slider() const { return txt_size_slider_; }
  QDoubleSpinBox* speed_limit_box() const { return speed_limit_; }

 private:
  enum class SpeedUnit { MiB, KiB };
  // The limit in force, in `unit`.
  void show_speed_limit(SpeedUnit unit);
  void on_startup_chosen(const QString& value);
  void on_downloads_moved(int value);
  void on_text_size_moved(int value);

  Session& session_;
  QLabel* max_dl_label_;
  QSlider* max_dl_slider_;
  QLabel* txt_size_label_;
  QSlider* txt_size_slider_;
  QDoubleSpinBox* speed_limit_;
  QComboBox* speed_unit_;
};
