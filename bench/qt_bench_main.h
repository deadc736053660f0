#pragma once
// main() of the benchmarks that draw: a QGuiApplication in the offscreen platform.
#include <QGuiApplication>
#include <benchmark/benchmark.h>

#include <cstdlib>

#define TARVELL_QT_BENCHMARK_MAIN()                   \
  int main(int argc, char** argv) {                  \
    setenv("QT_QPA_PLATFORM", "offscreen", 1);       \
    QGuiApplication qapp(argc, argv);                \
    benchmark::Initialize(&argc, argv);              \
    benchmark::RunSpecifiedBenchmarks();             \
    benchmark::Shutdown();                           \
    return 0;                                        \
  }
