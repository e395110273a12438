# updater -D end to end. The test process hosts the emulated USB bus (under
# umockdev's preload) and runs the updater binary against it; its network
# tests re-run themselves inside a user and network namespace of their own
# (Namespaces.*), where the Ethernet modules answer discovery.
find_program(UMOCKDEV_WRAPPER_PROGRAM umockdev-wrapper)
if(TARGET usbsim AND UMOCKDEV_WRAPPER_PROGRAM)
  # Another program that holds a module on the emulated bus (test_updater_discover,
  # test_update_usb).
  add_executable(usb_holder usb_holder.cpp)
  target_link_libraries(usb_holder PRIVATE tessaroid)
  add_executable(test_updater_discover test_updater_discover.cpp tests_support.cpp)
  target_link_libraries(test_updater_discover PRIVATE updater_core usbsim tessaroidsim
                        GTest::gtest updater_gtest_main)
  target_include_directories(test_updater_discover PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(test_updater_discover PRIVATE USB_HOLDER_BIN="$<TARGET_FILE:usb_holder>")
  add_dependencies(test_updater_discover usb_holder)
  updater_add_umockdev_test(test_updater_discover
    COMMAND $<TARGET_FILE:test_updater_discover> --gtest_brief=1 TIMEOUT 300 SKIPS_RUN_ELSEWHERE)
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_updater_discover)
