# Discovery.
#  - test_discovery_usb: the USB walk against simulated modules on an
#    emulated bus; runs whole under umockdev's preload like
#    test_usb_emulated (see usb.cmake).
if(TARGET usbsim)
  add_executable(test_discovery_usb test_discovery_usb.cpp tests_support.cpp)
  target_link_libraries(test_discovery_usb PRIVATE updater_core usbsim
                        GTest::gtest GTest::gmock updater_gtest_main)
  target_include_directories(test_discovery_usb PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  updater_add_umockdev_test(test_discovery_usb
    COMMAND $<TARGET_FILE:test_discovery_usb> --gtest_brief=1 TIMEOUT 90)
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_discovery_usb)

#  - test_discovery_net: TCP/IP discovery, the multicast endpoint, broker
#    discovery and Ctrl+C during a search, all inside network namespaces
#    that the test makes itself (it re-runs itself under `unshare -rn`).
#    ThreadSanitizer cannot see libzmq's own hand-overs (czmq.tsan.supp).
updater_add_gtest(test_discovery_net SOURCES test_discovery_net.cpp tests_support.cpp
                  LIBS tessaroidsim TIMEOUT 200)
set_property(TEST test_discovery_net APPEND PROPERTY ENVIRONMENT
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/czmq.tsan.supp")
list(APPEND UPDATER_CUSTOM_TESTS test_discovery_net)
# As test_aServer_discovery (broker.cmake): skipped only when the
# namespaces cannot be made.
set_tests_properties(test_discovery_net PROPERTIES
  SKIP_REGULAR_EXPRESSION "cannot make network namespaces;no /usr/bin/unshare")
updater_skips_run_elsewhere(test_discovery_net)
