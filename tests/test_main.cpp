// Test runner: the process-wide tables are built once before any test, as the
// programs build them before main.
#include <gtest/gtest.h>

#include "frontend/startup_tables.h"

int main(int argc, char** argv) {
  InitGlobalTables();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
