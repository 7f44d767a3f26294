// Draws the window's four pictures. Run it after changing a picture and commit the PNGs:
//   cmake --build --preset default --target render_pictures
//   QT_QPA_PLATFORM=offscreen build/default/src/gui/render_pictures src/gui/images
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

#include "gui/colornames.h"

namespace {

QColor qc(Rgba c) { return QColor(c.r, c.g, c.b, c.a); }

QImage blank(int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  return img;
}

// A badge: black capitals on a coloured field with rounded corners.
QImage badge(const QString& word, Rgba field) {
  QImage img = blank(128, 80);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(qc(field));
  p.drawRoundedRect(QRectF(2, 10, 124, 60), 12, 12);
  QFont f("DejaVu Sans");
  f.setBold(true);
  f.setPixelSize(36);
  p.setFont(f);
  p.setPen(qc(colornames::BLACK));
  p.drawText(QRectF(2, 10, 124, 60), Qt::AlignCenter, word);
  return img;
}

// The logo: a black quill on a white disc, transparent outside the disc.
QImage avatar() {
  QImage img = blank(128, 128);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(qc(colornames::WHITE));
  p.drawEllipse(QRectF(0, 0, 128, 128));

  // The feather leans from the lower left to the upper right.
  QPainterPath vane;
  vane.moveTo(34, 100);
  vane.cubicTo(40, 62, 66, 30, 104, 20);
  vane.cubicTo(100, 52, 78, 84, 44, 96);
  vane.closeSubpath();
  p.setBrush(qc(colornames::BLACK));
  p.drawPath(vane);

  // Notches in the vane, and the shaft running out to the nib.
  QPen cut(qc(colornames::WHITE), 3, Qt::SolidLine, Qt::RoundCap);
  p.setPen(cut);
  p.drawLine(QPointF(62, 64), QPointF(84, 58));
  p.drawLine(QPointF(74, 48), QPointF(94, 42));
  QPen shaft(qc(colornames::WHITE), 2.5, Qt::SolidLine, Qt::RoundCap);
  p.setPen(shaft);
  p.drawLine(QPointF(42, 94), QPointF(98, 26));
  QPen nib(qc(colornames::BLACK), 5, Qt::SolidLine, Qt::RoundCap);
  p.setPen(nib);
  p.drawLine(QPointF(34, 100), QPointF(24, 112));
  return img;
}

bool save(const QImage& img, const QDir& dir, const char* name) {
  const QString path = dir.filePath(name);
  if (!img.save(path, "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QDir dir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));
  bool ok = save(badge("PROD", colornames::CYAN), dir, "beta_red.png");
  ok = save(badge("BETA", colornames::FLASHGREEN), dir, "beta_green.png") && ok;
  ok = save(blank(128, 80), dir, "beta_none.png") && ok;
  ok = save(avatar(), dir, "quillmarten_avatar.png") && ok;
  return ok ? 0 : 1;
}
