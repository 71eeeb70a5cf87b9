# CMake package of libWendrel.so: find_package(Wendrel) gives the imported
# target Wendrel::Wendrel (the library, the include folder of <Wendrel.h>
# and C++17).
include("${CMAKE_CURRENT_LIST_DIR}/WendrelTargets.cmake")
