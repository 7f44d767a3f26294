#pragma once
// A one-line label that may be narrower than its text: the text is cut at the right with
// an ellipsis, and the whole text is in its tooltip. text() is always the whole text.
#include <QLabel>

class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;

  // Sets the text and the tooltip that tells it whole when it is cut.
  void show_text(const QString& text);
  bool elided() const;

  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void update_tooltip();
};
