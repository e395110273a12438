# USB device layer and stream.
#  - test_tsusb: identification, arguments, the kernel driver's node path.
#  - test_usb_emulated: against simulated modules on an emulated USB bus.
#    The test process hosts the bus and reaches it through libusb, so it runs
#    whole under umockdev's preload (umockdev-wrapper). umockdev's socket
#    paths need a short TMPDIR. AddressSanitizer builds need
#    ASAN_OPTIONS=verify_asan_link_order=0 under the preload (the asan test
#    preset sets it).
find_program(UMOCKDEV_WRAPPER_PROGRAM umockdev-wrapper)
if(TARGET usbsim AND UMOCKDEV_WRAPPER_PROGRAM)
  # ThreadSanitizer cannot see umockdev's and GLib's own locking.
  set(USB_TSAN_OPTIONS
      "halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/umockdev.tsan.supp")
  add_executable(test_usb_emulated test_usb_emulated.cpp tests_support.cpp)
  target_link_libraries(test_usb_emulated PRIVATE updater_core usbsim
                        GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_usb_emulated PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME test_usb_emulated
           COMMAND ${UMOCKDEV_WRAPPER_PROGRAM} $<TARGET_FILE:test_usb_emulated> --gtest_brief=1
                   --gtest_filter=-UsbSimProgram.*)
  set_tests_properties(test_usb_emulated PROPERTIES TIMEOUT 90
    ENVIRONMENT "TMPDIR=/tmp;TSAN_OPTIONS=${USB_TSAN_OPTIONS};UPDATER_BIN=$<TARGET_FILE:updater>;TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}/tests")

  # The same way any product binary runs against emulated modules: usb-sim
  # hosts the bus and runs the command under the preload.
  add_test(NAME test_usb_sim_program
           COMMAND ${UMOCKDEV_WRAPPER_PROGRAM} $<TARGET_FILE:usb-sim>
                   --serial 0000BEEF --model 7 --heartbeat 0
                   --and --serial 40F5849A --model 13 --address 4 --heartbeat 0
                   -- $<TARGET_FILE:test_usb_emulated> --gtest_brief=1
                      --gtest_filter=UsbSimProgram.*)
  set_tests_properties(test_usb_sim_program PROPERTIES TIMEOUT 60
    ENVIRONMENT "TMPDIR=/tmp;TSAN_OPTIONS=${USB_TSAN_OPTIONS};USB_SIM_EXPECT=0000BEEF:7:2,40F5849A:D:4")
endif()
# Without umockdev the emulated tests are not built at all.
list(APPEND UPDATER_CUSTOM_TESTS test_usb_emulated)
updater_add_gtest(test_tsusb SOURCES test_tsusb.cpp tests_support.cpp TIMEOUT 30)
list(APPEND UPDATER_CUSTOM_TESTS test_tsusb)
