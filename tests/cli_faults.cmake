# Command-line faults that must leave a device alone, through the real
# binary against a simulated module on the emulated USB bus; runs whole
# under umockdev's preload like test_update_usb (see update.cmake).
find_program(UMOCKDEV_WRAPPER_PROGRAM umockdev-wrapper)
if(TARGET usbsim AND UMOCKDEV_WRAPPER_PROGRAM)
  add_executable(test_cli_faults_usb test_cli_faults_usb.cpp tests_support.cpp)
  target_link_libraries(test_cli_faults_usb PRIVATE updater_core usbsim tessaroidsim birdwriter
                        GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_cli_faults_usb PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_dependencies(test_cli_faults_usb updater)
  add_test(NAME test_cli_faults_usb
           COMMAND ${UMOCKDEV_WRAPPER_PROGRAM} $<TARGET_FILE:test_cli_faults_usb> --gtest_brief=1)
  set_tests_properties(test_cli_faults_usb PROPERTIES TIMEOUT 120 RESOURCE_LOCK umockdev
    SKIP_REGULAR_EXPRESSION "${UPDATER_GTEST_SKIPPED}"
    ENVIRONMENT "TMPDIR=/tmp;UPDATER_BIN=$<TARGET_FILE:updater>;TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/umockdev.tsan.supp")
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_cli_faults_usb)
