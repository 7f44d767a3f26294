/*
 * Builds two plain windows that tell the user why the program stops, each a column of bold labels
 * over one button. The buttons differ: one closes its window itself, the other only emits
 * understood() and leaves the ending to whoever is connected.
 */
#include "gui/exit_window.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/main_window.h"

namespace {

QLabel* bold_centred(const char* name, const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromUtf8(name));
  // The text can be a folder path: as plain text, a character such as < in it is not taken for
  // markup.
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(Qt::AlignCenter);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

}  // namespace

NotFoundWindow::NotFoundWindow(const std::string& wd, QWidget* parent) : QWidget(parent) {
  setWindowTitle(QStringLiteral("QuillMarten Updater v") + QString::fromUtf8(version));
  auto* box = new QVBoxLayout(this);
  box->addWidget(bold_centred("lbl1", "We could not find X-Plane in ", this));
  box->addWidget(bold_centred("lbl2", QString::fromStdString(wd), this));
  box->addWidget(bold_centred("lbl3", "QuillmartenUpdater binary must be in X-Plane folder", this));
  auto* btn = new QPushButton("Understood", this);
  btn->setObjectName("btn");
  box->addWidget(btn);
  connect(btn, &QPushButton::clicked, this, &NotFoundWindow::understood);
}

AlreadyRunningWindow::AlreadyRunningWindow(QWidget* parent) : QWidget(parent) {
  setWindowTitle(QStringLiteral("QuillMarten Updater v") + QString::fromUtf8(version));
  auto* box = new QVBoxLayout(this);
  box->addWidget(bold_centred("lbl1", "QuillMarten Updater is already running in this folder", this));
  auto* btn = new QPushButton("OK", this);
  btn->setObjectName("btn");
  box->addWidget(btn);
  connect(btn, &QPushButton::clicked, this, &QWidget::close);
}

void already_running_gui() {
  AlreadyRunningWindow window;
  window.show();
  // Returns when the window closes, since Qt by default quits the loop with its last window; the
  // window lives on this stack until then.
  QApplication::exec();
}
