#include <gtest/gtest.h>


#include <QGuiApplication>

#include <cstdlib>

int main(int argc, char** argv) {
  // A real Qt window, in the offscreen platform unless the run names one
  // (several screens come from an offscreen configuration file).
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
