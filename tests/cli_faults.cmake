# Command-line faults that must leave a device alone, through the real
# binary against a simulated module on the emulated USB bus; runs whole
# under umockdev's preload like test_update_usb (see update.cmake).
find_program(UMOCKDEV_WRAPPER_PROGRAM umockdev-wrapper)
if(TARGET usbsim AND UMOCKDEV_WRAPPER_PROGRAM)
  add_executable(test_cli_faults_usb test_cli_faults_usb.cpp tests_support.cpp)
  target_link_libraries(test_cli_faults_usb PRIVATE updater_core usbsim tessaroidsim birdwriter
                        GTest::gtest GTest::gmock updater_gtest_main)
  target_include_directories(test_cli_faults_usb PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_dependencies(test_cli_faults_usb updater)
  updater_add_umockdev_test(test_cli_faults_usb
    COMMAND $<TARGET_FILE:test_cli_faults_usb> --gtest_brief=1 TIMEOUT 120)
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_cli_faults_usb)
