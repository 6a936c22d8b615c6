# The planted projects that the test command's own tests run
# (TestRunScriptTest.cpp: small GoogleTest programs with planted faults,
# under the project's CTest set-up) are configured and built once, with the
# build, in <build>/planted: each test process then only runs CTest over
# them in a directory of its own, rather than building them again beside
# the others on a busy machine.
include(ExternalProject)
ExternalProject_Add(planted_project
  SOURCE_DIR ${dir}/planted
  BINARY_DIR ${CMAKE_BINARY_DIR}/planted
  CMAKE_ARGS -DOLVU_SOURCE_DIR=${CMAKE_SOURCE_DIR} -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O0
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)
add_dependencies(${t} planted_project)
target_compile_definitions(${t} PRIVATE OLVU_PLANTED_DIR="${CMAKE_BINARY_DIR}/planted")
