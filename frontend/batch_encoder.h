// The batch encoder: up to four (input, output) pairs, one worker thread each.
#pragma once

// Runs the batch encoder on the command line; returns the exit code:
// 0 when every given pair was encoded, 1 when none was, 2 when some were not.
int RunBatchEncoder(int argc, char** argv);
