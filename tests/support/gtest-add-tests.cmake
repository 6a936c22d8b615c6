# The discovery of a test program's tests (run by gtest_discover_tests after
# each build, in CMake's script mode): CMake's own, then the skip pattern it
# gives every test removed. CTest would count a test as skipped whenever its
# output holds "[  SKIPPED ]" (a failure message that quotes a child's run
# can), before its exit status; the tests' runner (run-gtest.sh) reads a skip
# from GoogleTest's own record and says so by SKIP_RETURN_CODE instead.
include(${CMAKE_ROOT}/Modules/GoogleTestAddTests.cmake)
file(READ "${CTEST_FILE}" _olvu_tests)
string(REPLACE " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]" "" _olvu_tests "${_olvu_tests}")
if(_olvu_tests MATCHES "SKIP_REGULAR_EXPRESSION")
  message(FATAL_ERROR "${CTEST_FILE}: a skip pattern is left (CMake's discovery writes it in another form now)")
endif()
file(WRITE "${CTEST_FILE}" "${_olvu_tests}")
