#include "frontend/batch_encoder.h"
#include "frontend/startup_tables.h"

namespace {
// The shared tables are complete before main and only read afterwards.
struct StartupTables {
  StartupTables() { InitGlobalTables(); }
} g_startupTables;
}  // namespace

int main(int argc, char** argv) { return RunBatchEncoder(argc, argv); }
