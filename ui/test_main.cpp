#include <gtest/gtest.h>


#include <QGuiApplication>

#include <cstdlib>

int main(int argc, char** argv) {
  // A real Qt window, in the offscreen platform.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
