# Install test of the library and its CMake package (ctest runs it as a
# script, see stream/CMakeLists.txt):
#
#   1. cmake --install of the build into a prefix of its own;
#   2. the prefix holds the two programs, libWendrel.so with its version
#      links and SONAME, <Wendrel.h> with the headers it includes, the
#      package files and the example client's source, and nothing else (no
#      static library, test, benchmark or test-only helper);
#   3. <Wendrel.h> compiles with only the installed include folder on the
#      include path;
#   4. the installed example client, built as an outside CMake project with
#      find_package(Wendrel) and Wendrel::Wendrel, runs with the installed
#      library and codes a generated recording into the stream that the
#      installed `Wendrel 0` writes, byte for byte.
#
# Variables: BUILD_DIR, WORK_DIR, MAKE_PCM, CXX_COMPILER, CLIENT_FLAGS,
# GENERATOR, VERSION, BINDIR, LIBDIR, INCLUDEDIR, EXAMPLESDIR.
cmake_minimum_required(VERSION 3.20)

foreach(v BUILD_DIR WORK_DIR MAKE_PCM CXX_COMPILER GENERATOR VERSION BINDIR LIBDIR INCLUDEDIR EXAMPLESDIR)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "install test: ${v} not set")
  endif()
endforeach()

# Runs a command; a failure ends the test with its output.
function(check_run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install test: ${what} failed (${rc}):\n${out}")
  endif()
endfunction()

function(require condition_text)
  if(NOT (${ARGN}))
    message(FATAL_ERROR "install test: ${condition_text}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(lib ${prefix}/${LIBDIR})
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# 1. Install.
check_run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# 2. What was installed.
set(required
  ${BINDIR}/encode
  ${BINDIR}/Wendrel
  ${LIBDIR}/libWendrel.so
  ${LIBDIR}/libWendrel.so.${major}
  ${LIBDIR}/libWendrel.so.${VERSION}
  ${INCLUDEDIR}/wendrel/Wendrel.h
  ${LIBDIR}/cmake/Wendrel/WendrelConfig.cmake
  ${LIBDIR}/cmake/Wendrel/WendrelConfigVersion.cmake
  ${LIBDIR}/cmake/Wendrel/WendrelTargets.cmake
  ${EXAMPLESDIR}/example_client.cpp)
foreach(f IN LISTS required)
  require("${f} not installed" EXISTS ${prefix}/${f})
endforeach()
require("libWendrel.so.${major} is not a link" IS_SYMLINK ${lib}/libWendrel.so.${major})
require("libWendrel.so is not a link" IS_SYMLINK ${lib}/libWendrel.so)
require("libWendrel.so.${VERSION} is a link" NOT IS_SYMLINK ${lib}/libWendrel.so.${VERSION})

string(REPLACE "." "\\." bin_re "${BINDIR}")
string(REPLACE "." "\\." lib_re "${LIBDIR}")
string(REPLACE "." "\\." include_re "${INCLUDEDIR}")
string(REPLACE "." "\\." examples_re "${EXAMPLESDIR}")
set(allowed
  "^${bin_re}/(encode|Wendrel)$"
  "^${lib_re}/libWendrel\\.so(\\.[0-9]+)*$"
  "^${lib_re}/cmake/Wendrel/Wendrel(Config|ConfigVersion|Targets|Targets-[a-z]+)\\.cmake$"
  "^${include_re}/wendrel/(Wendrel|(analysis|include)/[a-z0-9_]+)\\.h$"
  "^${examples_re}/example_client\\.cpp$")
file(GLOB_RECURSE installed RELATIVE ${prefix} LIST_DIRECTORIES false ${prefix}/*)
foreach(f IN LISTS installed)
  set(ok FALSE)
  foreach(re IN LISTS allowed)
    if(f MATCHES "${re}")
      set(ok TRUE)
    endif()
  endforeach()
  if(f MATCHES "testonly|_test|bench|fuzz")
    set(ok FALSE)
  endif()
  require("installed, but not part of the package: ${f}" ok)
endforeach()

find_program(READELF readelf)
if(READELF)
  execute_process(COMMAND ${READELF} -d ${lib}/libWendrel.so.${VERSION} OUTPUT_VARIABLE dynamic)
  require("SONAME is not libWendrel.so.${major}:\n${dynamic}" dynamic MATCHES "soname: \\[libWendrel\\.so\\.${major}\\]")
endif()

# The installed programs are the programs: Wendrel codes an empty input into
# a stream (magic first), encode without arguments shows its usage and exits
# with 1.
execute_process(COMMAND ${prefix}/${BINDIR}/Wendrel 0 INPUT_FILE /dev/null OUTPUT_FILE ${WORK_DIR}/empty.vosk
  ERROR_VARIABLE log RESULT_VARIABLE rc)
require("installed Wendrel failed (${rc}):\n${log}" rc EQUAL 0)
file(READ ${WORK_DIR}/empty.vosk magic LIMIT 4 HEX)
require("installed Wendrel wrote no stream (${magic})" magic STREQUAL "84c6f910")
execute_process(COMMAND ${prefix}/${BINDIR}/encode OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE rc)
require("installed encode without arguments: ${rc}\n${log}" rc EQUAL 1 AND log MATCHES "Usage: encode")

# 3. The installed headers are closed: <Wendrel.h> alone, with nothing but
# the installed include folder on the path (and no search path from the
# environment).
file(WRITE ${WORK_DIR}/only_wendrel_h.cpp "#include <Wendrel.h>\nint main() { return 0; }\n")
check_run("compiling <Wendrel.h> with only ${prefix}/${INCLUDEDIR}/wendrel on the include path"
  ${CMAKE_COMMAND} -E env --unset=CPATH --unset=CPLUS_INCLUDE_PATH
  ${CXX_COMPILER} -std=c++17 -fsyntax-only -I ${prefix}/${INCLUDEDIR}/wendrel ${WORK_DIR}/only_wendrel_h.cpp)

# 4. The installed example client as an outside project. A request for
# another major version (the next one, and the one before) is refused first:
# the SONAME changes with it.
set(client ${WORK_DIR}/client)
file(COPY ${prefix}/${EXAMPLESDIR}/ DESTINATION ${client})
math(EXPR next_major "${major} + 1")
math(EXPR previous_major "${major} - 1")
set(other_majors ${next_major})
if(previous_major GREATER_EQUAL 0)
  list(APPEND other_majors ${previous_major}.1)
endif()
file(WRITE ${client}/CMakeLists.txt "cmake_minimum_required(VERSION 3.20)
project(wendrel_client LANGUAGES CXX)
foreach(other ${other_majors})
  find_package(Wendrel \${other} QUIET)
  if(Wendrel_FOUND)
    message(FATAL_ERROR \"the package accepts version \${other}\")
  endif()
endforeach()
find_package(Wendrel ${major} REQUIRED)
add_executable(example_client example_client.cpp)
target_link_libraries(example_client PRIVATE Wendrel::Wendrel)
")
check_run("configuring the client project"
  ${CMAKE_COMMAND} -S ${client} -B ${client}/build -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_CXX_FLAGS=${CLIENT_FLAGS} -DCMAKE_EXE_LINKER_FLAGS=${CLIENT_FLAGS}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
file(STRINGS ${client}/build/CMakeCache.txt found REGEX "^Wendrel_DIR:")
require("the client found another package: ${found}" found STREQUAL "Wendrel_DIR:PATH=${lib}/cmake/Wendrel")
check_run("building the client project" ${CMAKE_COMMAND} --build ${client}/build)

set(run_env ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib})
find_program(LDD ldd)
if(LDD)
  execute_process(COMMAND ${run_env} ${LDD} ${client}/build/example_client OUTPUT_VARIABLE libs)
  require("the client does not load the installed library:\n${libs}"
    libs MATCHES "libWendrel\\.so\\.${major} => ${lib}/libWendrel\\.so\\.${major}")
endif()
# Eleven seconds of generated programme material: a full block and a second
# one that ends with the input.
set(recording ${WORK_DIR}/recording.pcm)
check_run("generating the recording" ${MAKE_PCM} ${recording} 11)
execute_process(COMMAND ${run_env} ${client}/build/example_client ${recording} ${WORK_DIR}/client.vosk
  ERROR_VARIABLE client_log RESULT_VARIABLE rc)
require("the installed client failed (${rc}):\n${client_log}" rc EQUAL 0)
execute_process(COMMAND ${prefix}/${BINDIR}/Wendrel 0 INPUT_FILE ${recording} OUTPUT_FILE ${WORK_DIR}/wendrel.vosk
  ERROR_VARIABLE log RESULT_VARIABLE rc)
require("installed Wendrel failed on the recording (${rc}):\n${log}" rc EQUAL 0)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/client.vosk ${WORK_DIR}/wendrel.vosk
  RESULT_VARIABLE differ)
require("the installed client's stream of the recording differs from that of Wendrel 0" differ EQUAL 0)

file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "install test: ${prefix} holds the package; the installed client writes the stream of Wendrel 0")
