# USB device layer and stream: plain tests, and tests against simulated
# modules on an emulated USB bus, run under umockdev's preload.
if(TARGET usbsim)
  updater_add_gtest(test_usb_emulated SOURCES test_usb_emulated.cpp tests_support.cpp
                    LIBS usbsim TIMEOUT 120)
  # The test process hosts the bus and talks to it through libusb, so the
  # whole process runs under the preload; umockdev's socket paths need a
  # short TMPDIR.
  set_property(TEST test_usb_emulated PROPERTY
    ENVIRONMENT "TMPDIR=/tmp;UPDATER_BIN=$<TARGET_FILE:updater>;TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}/tests")
  set_property(TEST test_usb_emulated PROPERTY TEST_LAUNCHER "")
  add_test(NAME test_usb_emulated_run COMMAND umockdev-wrapper $<TARGET_FILE:test_usb_emulated> --gtest_brief=1)
  list(APPEND UPDATER_CUSTOM_TESTS test_usb_emulated)
endif()
