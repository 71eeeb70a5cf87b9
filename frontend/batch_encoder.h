// The batch encoder: up to four (input, output) pairs, one worker thread each.
#pragma once

#include <cstddef>
#include <cstdint>

// Runs the batch encoder on the command line; returns the exit code:
// 0 when every given pair was encoded, 1 when none was, 2 when some were not.
int RunBatchEncoder(int argc, char** argv);

// The progress line of slot `index` into line[size]:
// "%i| inp=%-8i out=%-8i<%8i speed=%2.3fX\r" with the input and output
// positions as 64-bit counts (the same layout below 2^31). Returns what
// snprintf returns.
int FormatBatchProgress(char* line, size_t size, int index, int64_t inputPos, int64_t outputPos, int blocks,
                        float speed);
