# The tests of a GoogleTest program under CTest, as every test program of
# the project (and the small projects of the test command's own tests) has
# them: discovered from the program's own list, each run through
# tests/support/run-gtest.sh, which decides pass, failure and skip from
# GoogleTest's record of the run, never from a pattern over its output.
include(GoogleTest)
# The discovery script gtest_discover_tests runs: CMake's own, without the
# skip pattern it would give every test.
set(_GOOGLETEST_DISCOVER_TESTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/support/gtest-add-tests.cmake)

# olvu_gtest_tests(<target> [OWN_NETNS] [LABELS <label>...]
#                  [TIMING_SENSITIVE <Suite.Name>...] [LONG_WAIT <Suite.Name>...]
#                  [PROPERTIES <ctest properties>...]):
# the tests of <target>, named "<target>.<Suite>.<Name>". OWN_NETNS runs each
# in a network namespace of its own (tests/support/own-netns.sh). The tests
# named in TIMING_SENSITIVE (they wait on wall-clock windows a loaded machine
# can miss) get the label timing-sensitive too: the test command gives only
# those a second try. The tests named in LONG_WAIT sit out a fixed wait of
# the agent on its real clock (the 300 s offline wait of the registration):
# each gets a time-out of its own (OLVU_LONG_WAIT_TIMEOUT), a high cost, so
# that a parallel run starts it first and the shorter tests run beside it,
# and the label long-wait, by which the test command runs it in the
# optimised build's phase only.
set(OLVU_LONG_WAIT_TIMEOUT 720)
function(olvu_gtest_tests target)
  cmake_parse_arguments(_olvu "OWN_NETNS" "" "LABELS;TIMING_SENSITIVE;LONG_WAIT;PROPERTIES" ${ARGN})
  set(_olvu_runner ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/support/run-gtest.sh)
  if(_olvu_OWN_NETNS)
    list(APPEND _olvu_runner ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/support/own-netns.sh)
  endif()
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${_olvu_runner}")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${target}."
    PROPERTIES SKIP_RETURN_CODE 77 LABELS "${_olvu_LABELS}" ${_olvu_PROPERTIES})
  # The discovered tests exist only when CTest reads the discovery's file; a
  # file read after it labels the timing-sensitive and long-wait ones.
  if(_olvu_TIMING_SENSITIVE OR _olvu_LONG_WAIT)
    set(_olvu_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_timing.cmake")
    set(_olvu_text "")
    foreach(_olvu_name ${_olvu_TIMING_SENSITIVE} ${_olvu_LONG_WAIT})
      set(_olvu_labels "${_olvu_LABELS}")
      set(_olvu_more "")
      if(_olvu_name IN_LIST _olvu_TIMING_SENSITIVE)
        list(APPEND _olvu_labels timing-sensitive)
      endif()
      if(_olvu_name IN_LIST _olvu_LONG_WAIT)
        list(APPEND _olvu_labels long-wait)
        set(_olvu_more " TIMEOUT ${OLVU_LONG_WAIT_TIMEOUT} COST 100000")
      endif()
      list(REMOVE_DUPLICATES _olvu_labels)
      string(APPEND _olvu_text
        "set_tests_properties(\"${target}.${_olvu_name}\" PROPERTIES LABELS \"${_olvu_labels}\"${_olvu_more})\n")
    endforeach()
    file(WRITE "${_olvu_file}" "${_olvu_text}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_olvu_file}")
  endif()
endfunction()
