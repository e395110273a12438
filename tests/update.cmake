# Firmware update (-U) against the simulated module.
#  - test_update_tcp*: over TCP/IP, found by TCP/IP discovery; each runs its
#    cases inside a private network namespace (unshare -rn) that the test
#    makes itself, one CTest per group of cases so that none runs long.
set(UPDATE_TCP_GROUPS
    "test_update_tcp|UpdateTcp.*"
    "test_update_faults_replies|Replies/UpdateFaults.*"
    "test_update_faults_loader|Loader/UpdateFaults.*")
add_executable(test_update_tcp test_update_tcp.cpp tests_support.cpp)
target_link_libraries(test_update_tcp PRIVATE updater_core tessaroidsim birdwriter updateserver
                      GTest::gtest GTest::gmock updater_gtest_main)
target_include_directories(test_update_tcp PRIVATE ${PROJECT_SOURCE_DIR}/tests)
foreach(group ${UPDATE_TCP_GROUPS})
  string(REPLACE "|" ";" parts "${group}")
  list(GET parts 0 name)
  list(GET parts 1 filter)
  add_test(NAME ${name} COMMAND test_update_tcp --gtest_brief=1 --gtest_filter=UpdateNamespace.Run)
  set_tests_properties(${name} PROPERTIES TIMEOUT 240
    ENVIRONMENT "UPDATE_INNER_FILTER=${filter};UPDATER_BIN=$<TARGET_FILE:updater>")
endforeach()
list(APPEND UPDATER_CUSTOM_TESTS test_update_tcp)

#  - test_update_cli: -U failures that need no device, through the binary.
updater_add_gtest(test_update_cli SOURCES test_update_cli.cpp tests_support.cpp LIBS birdwriter TIMEOUT 60)
list(APPEND UPDATER_CUSTOM_TESTS test_update_cli)
#  - test_DeviceLock: the lock that keeps a second updater off a device.
updater_add_gtest(test_DeviceLock SOURCES test_DeviceLock.cpp tests_support.cpp TIMEOUT 30)
list(APPEND UPDATER_CUSTOM_TESTS test_DeviceLock)

#  - test_update_usb: over the emulated USB bus; runs whole under umockdev's
#    preload like test_usb_emulated (see usb.cmake).
find_program(UMOCKDEV_WRAPPER_PROGRAM umockdev-wrapper)
if(TARGET usbsim AND UMOCKDEV_WRAPPER_PROGRAM)
  add_executable(test_update_usb test_update_usb.cpp tests_support.cpp)
  target_link_libraries(test_update_usb PRIVATE updater_core usbsim tessaroidsim birdwriter
                        GTest::gtest GTest::gmock updater_gtest_main)
  target_include_directories(test_update_usb PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(test_update_usb PRIVATE USB_HOLDER_BIN="$<TARGET_FILE:usb_holder>")
  add_dependencies(test_update_usb usb_holder)
  updater_add_umockdev_test(test_update_usb
    COMMAND $<TARGET_FILE:test_update_usb> --gtest_brief=1 TIMEOUT 240)
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_update_usb)

#  - test_update_serial: the transfer phases over a serial link with damaged
#    frames (simulated module on a pseudo-terminal).
updater_add_gtest(test_update_serial SOURCES test_update_serial.cpp tests_support.cpp
                  LIBS tessaroidsim birdwriter TIMEOUT 120)
list(APPEND UPDATER_CUSTOM_TESTS test_update_serial)

#  - test_signing_usb: the signing rules through the binary, over the
#    emulated USB bus; under umockdev's preload like test_update_usb.
if(TARGET usbsim AND UMOCKDEV_WRAPPER_PROGRAM)
  add_executable(test_signing_usb test_signing_usb.cpp tests_support.cpp)
  target_link_libraries(test_signing_usb PRIVATE updater_core usbsim tessaroidsim birdwriter
                        GTest::gtest GTest::gmock updater_gtest_main)
  target_include_directories(test_signing_usb PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_dependencies(test_signing_usb updater)
  add_test(NAME test_signing_usb
           COMMAND ${UMOCKDEV_WRAPPER_PROGRAM} $<TARGET_FILE:test_signing_usb> --gtest_brief=1)
  set_tests_properties(test_signing_usb PROPERTIES TIMEOUT 240 RESOURCE_LOCK umockdev
    SKIP_RETURN_CODE ${UPDATER_GTEST_SKIPPED}
    ENVIRONMENT "TMPDIR=/tmp;UPDATER_BIN=$<TARGET_FILE:updater>;TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/umockdev.tsan.supp")
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_signing_usb)
