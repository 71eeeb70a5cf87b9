#include "frontend/batch_encoder.h"
#include "frontend/startup_tables.h"
#include "platform/platform.h"

namespace {
// The shared tables are complete before main and only read afterwards.
struct StartupTables {
  StartupTables() { InitGlobalTables(); }
} g_startupTables;
}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: a closed standard descriptor would otherwise
  // be taken by a pair's file, and console text would land in it.
  if (!vosk::EnsureStandardDescriptors()) return 1;
  // A console that went away (encode ... | head) loses its lines; the pairs
  // go on.
  vosk::IgnoreBrokenPipes();
  return RunBatchEncoder(argc, argv);
}
