#include "coding/step_tables.h"

namespace {
StepTables g_tables;
}

// Placeholder until the quantiser lands.
void UnpackStepTables() {}
const StepTables& GetStepTables() { return g_tables; }
