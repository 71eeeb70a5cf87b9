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
  // A console that went away (encode ... | head) loses its lines and the
  // pairs go on; a write past the file-size limit is a write error of its
  // pair, which cuts the output back to its whole blocks.
  vosk::IgnoreWriteSignals();
  return RunBatchEncoder(argc, argv);
}
