// The stream encoder's kernel interface: the nine exported functions of
// include/Wendrel.h, all working on the one kernel the program holds for the
// whole process.
#pragma once

#include "include/Wendrel.h"
#include "include/kernel.h"

namespace wendrel {

// The process-wide kernel (constructed during static initialisation, before
// main). Not exported from the shared library; the stream encoder's tests
// look at it.
CKernel& ProcessKernel();

}  // namespace wendrel
