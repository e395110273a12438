# USB device layer and stream.
#  - test_tsusb: identification, arguments, the kernel driver's node path.
#  - test_usb_emulated: against simulated modules on an emulated USB bus.
#    The test process hosts the bus and reaches it through libusb, so it runs
#    whole under umockdev's preload (umockdev-wrapper). umockdev's socket
#    paths need a short TMPDIR. AddressSanitizer builds need
#    ASAN_OPTIONS=verify_asan_link_order=0 under the preload (the asan test
#    preset sets it).
if(TARGET usbsim)
  add_executable(test_usb_emulated test_usb_emulated.cpp tests_support.cpp)
  target_link_libraries(test_usb_emulated PRIVATE updater_core usbsim
                        GTest::gtest GTest::gmock updater_gtest_main)
  target_include_directories(test_usb_emulated PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  updater_add_umockdev_test(test_usb_emulated
    COMMAND $<TARGET_FILE:test_usb_emulated> --gtest_brief=1 --gtest_filter=-UsbSimProgram.*
    TIMEOUT 90)

  # The same way any product binary runs against emulated modules: usb-sim
  # hosts the bus and runs the command under the preload.
  updater_add_umockdev_test(test_usb_sim_program
    COMMAND $<TARGET_FILE:usb-sim>
            --serial 0000BEEF --model 7 --heartbeat 0
            --and --serial 40F5849A --model 13 --address 4 --heartbeat 0
            -- $<TARGET_FILE:test_usb_emulated> --gtest_brief=1 --gtest_filter=UsbSimProgram.*
    TIMEOUT 60 ENVIRONMENT "USB_SIM_EXPECT=0000BEEF:7:2,40F5849A:D:4")
endif()
# Without umockdev the emulated tests are not built at all.
list(APPEND UPDATER_CUSTOM_TESTS test_usb_emulated)
updater_add_gtest(test_tsusb SOURCES test_tsusb.cpp tests_support.cpp TIMEOUT 30)
list(APPEND UPDATER_CUSTOM_TESTS test_tsusb)

# usb-sim's control socket: modules and i.MX boards plugged in and out while
# the test program runs against the bus.
if(TARGET usbcontrol)
  add_executable(test_usb_sim_control test_usb_sim_control.cpp)
  target_link_libraries(test_usb_sim_control PRIVATE updater_core usbcontrol
                        GTest::gtest updater_gtest_main)
  updater_add_umockdev_test(test_usb_sim_control
    COMMAND $<TARGET_FILE:usb-sim> --control ${CMAKE_CURRENT_BINARY_DIR}/usb-sim-control.sock
            -- $<TARGET_FILE:test_usb_sim_control> --gtest_brief=1
    TIMEOUT 180
    ENVIRONMENT "USB_SIM_CONTROL=${CMAKE_CURRENT_BINARY_DIR}/usb-sim-control.sock")
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_usb_sim_control)

# USB arrivals: hot-plug events and the walk period, with devices plugged in
# and out through usb-sim's control socket.
if(TARGET usbcontrol)
  add_executable(test_usb_watch test_usb_watch.cpp)
  target_link_libraries(test_usb_watch PRIVATE updater_core usbcontrol
                        GTest::gtest updater_gtest_main)
  updater_add_umockdev_test(test_usb_watch
    COMMAND $<TARGET_FILE:usb-sim> --control ${CMAKE_CURRENT_BINARY_DIR}/usb-watch.sock
            -- $<TARGET_FILE:test_usb_watch> --gtest_brief=1
    TIMEOUT 90
    ENVIRONMENT "USB_SIM_CONTROL=${CMAKE_CURRENT_BINARY_DIR}/usb-watch.sock")
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_usb_watch)
