// Benchmark runner: the process-wide tables are built first, as the programs
// build them before main.
#include <benchmark/benchmark.h>

#include "frontend/startup_tables.h"

int main(int argc, char** argv) {
  InitGlobalTables();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
