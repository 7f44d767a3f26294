// The window tests run real widgets under Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>

#include "gui/theme.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  apply_theme(app, default_text_size);
  return RUN_ALL_TESTS();
}
