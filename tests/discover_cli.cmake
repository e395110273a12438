# updater -D end to end. The test process hosts the emulated USB bus (under
# umockdev's preload) and runs the updater binary against it; its network
# tests re-run themselves inside a user and network namespace of their own
# (Namespaces.*), where the Ethernet modules answer discovery.
find_program(UMOCKDEV_WRAPPER_PROGRAM umockdev-wrapper)
if(TARGET usbsim AND UMOCKDEV_WRAPPER_PROGRAM)
  add_executable(test_updater_discover test_updater_discover.cpp tests_support.cpp)
  target_link_libraries(test_updater_discover PRIVATE updater_core usbsim tessaroidsim
                        GTest::gtest GTest::gtest_main)
  target_include_directories(test_updater_discover PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME test_updater_discover
           COMMAND ${UMOCKDEV_WRAPPER_PROGRAM} $<TARGET_FILE:test_updater_discover> --gtest_brief=1)
  set_tests_properties(test_updater_discover PROPERTIES TIMEOUT 300 RESOURCE_LOCK umockdev
    ENVIRONMENT "TMPDIR=/tmp;TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/umockdev.tsan.supp;UPDATER_BIN=$<TARGET_FILE:updater>")
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_updater_discover)
