# updater_add_gtest(NAME SOURCES... [LIBS ...] [TIMEOUT s] [LABELS ...])
# One CTest per component, each with its own time-out.
find_package(GTest REQUIRED)

# A GoogleTest program that skipped cases (GTEST_SKIP) and failed none
# exits with this code (tests/gtest_main.cpp), reported by CTest as
# skipped, not as passed: something did not run on this machine.
set(UPDATER_GTEST_SKIPPED 77)
add_library(updater_gtest_main STATIC ${PROJECT_SOURCE_DIR}/tests/gtest_main.cpp)
target_link_libraries(updater_gtest_main PUBLIC GTest::gtest)

function(updater_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE updater_core GTest::gtest GTest::gmock updater_gtest_main ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    SKIP_RETURN_CODE ${UPDATER_GTEST_SKIPPED}
    ENVIRONMENT "UPDATER_BIN=$<TARGET_FILE:updater>;TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}/tests")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# updater_add_umockdev_test(NAME COMMAND program args... [TIMEOUT s] [ENVIRONMENT ...]
#                           [SKIPS_RUN_ELSEWHERE])
# A test run whole under umockdev's preload (umockdev-wrapper). Each makes
# its own testbed (a directory of its own under TMPDIR, with its own ioctl
# sockets, uevent sockets and device FIFOs), so such tests run side by side;
# the sockets need a short TMPDIR; ThreadSanitizer cannot see umockdev's and
# GLib's own locking.
function(updater_add_umockdev_test name)
  cmake_parse_arguments(T "SKIPS_RUN_ELSEWHERE" "TIMEOUT" "COMMAND;ENVIRONMENT" ${ARGN})
  set(environment
    "TMPDIR=/tmp"
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/umockdev.tsan.supp"
    "UPDATER_BIN=$<TARGET_FILE:updater>"
    "TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}/tests"
    ${T_ENVIRONMENT})
  add_test(NAME ${name} COMMAND ${UMOCKDEV_WRAPPER} ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${environment}")
  # A program whose skipped cases run in a process of its own (inside a
  # network namespace it starts) has not skipped anything.
  if(T_SKIPS_RUN_ELSEWHERE)
    updater_skips_run_elsewhere(${name})
  else()
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${UPDATER_GTEST_SKIPPED})
  endif()
endfunction()

# updater_skips_run_elsewhere(NAME)
# The test's skipped cases run in a process of its own (see
# tests/gtest_main.cpp): it passes when they pass there.
function(updater_skips_run_elsewhere name)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "UPDATER_SKIPS_RUN_ELSEWHERE=1")
  set_property(TEST ${name} PROPERTY SKIP_RETURN_CODE)
endfunction()
