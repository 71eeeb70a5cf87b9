// libWendrel.so: the kernel interface and CCodecManager come from the whole
// archives linked into it (stream/kernel_interface.cpp builds the tables and
// the kernel while the library is loaded); this unit only names the public
// header so that the library is built against it.
#include "include/Wendrel.h"
