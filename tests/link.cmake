# Link engine tests against the simulated module (TCP and pty).
updater_add_gtest(test_aLink SOURCES test_aLink.cpp tests_support.cpp LIBS tessaroidsim TIMEOUT 120)
list(APPEND UPDATER_CUSTOM_TESTS test_aLink)

# The same over emulated USB, under umockdev's preload (see tests/usb.cmake).
if(TARGET usbsim)
  add_executable(test_aLink_usb test_aLink_usb.cpp)
  target_link_libraries(test_aLink_usb PRIVATE updater_core usbsim GTest::gtest updater_gtest_main)
  target_include_directories(test_aLink_usb PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  updater_add_umockdev_test(test_aLink_usb
    COMMAND $<TARGET_FILE:test_aLink_usb> --gtest_brief=1 TIMEOUT 90)
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_aLink_usb)
