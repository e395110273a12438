# The installed tree: `cmake --install` into a scratch prefix, then the
# files checked (man page, completion, udev rules; nothing from sim/).
updater_add_gtest(test_install
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_install.cpp ${CMAKE_CURRENT_LIST_DIR}/tests_support.cpp
  TIMEOUT 120)
set_property(TEST test_install APPEND PROPERTY ENVIRONMENT
  "UPDATER_BUILD_DIR=${PROJECT_BINARY_DIR};CMAKE_COMMAND=${CMAKE_COMMAND};UPDATER_DIST_DIR=${PROJECT_SOURCE_DIR}/dist")
add_dependencies(test_install updater tessaroid-sign)
list(APPEND UPDATER_CUSTOM_TESTS test_install)

# The playground as a newcomer meets it: its printed guide typed line by
# line into a tmux pane, each command's exit status as the guide says.
add_test(NAME test_playground_guide
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/playground_guide.sh ${PROJECT_BINARY_DIR})
# Its simulators run under umockdev's preload, so they need its TMPDIR and
# ThreadSanitizer suppressions too.
set_tests_properties(test_playground_guide PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77
  ENVIRONMENT "TMPDIR=/tmp;TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/umockdev.tsan.supp")
