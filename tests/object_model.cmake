# The device object model (Link, Module, EntityClass) against the simulated
# module over TCP and a serial pty.
foreach(name test_Link test_Module test_Entity test_Link_fallback test_broker_absent)
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
    continue()
  endif()
  updater_add_gtest(${name} SOURCES ${name}.cpp tests_support.cpp LIBS tessaroidsim TIMEOUT 180)
  # Links made with networking on run a packet server.
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "${ZEROMQ_TSAN_OPTIONS}")
  list(APPEND UPDATER_CUSTOM_TESTS ${name})
endforeach()
# Its cases run inside a namespace of the test's own, so the outer run
# skips them: skipped only when the namespace cannot be made.
set_tests_properties(test_Link_fallback PROPERTIES
  SKIP_REGULAR_EXPRESSION "cannot make network namespaces;no /usr/bin/unshare")
updater_skips_run_elsewhere(test_Link_fallback)

# The same over emulated USB, under umockdev's preload (see tests/usb.cmake).
find_program(UMOCKDEV_WRAPPER_PROGRAM umockdev-wrapper)
if(TARGET usbsim AND UMOCKDEV_WRAPPER_PROGRAM)
  add_executable(test_Link_usb test_Link_usb.cpp)
  target_link_libraries(test_Link_usb PRIVATE updater_core usbsim GTest::gtest updater_gtest_main)
  target_include_directories(test_Link_usb PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  updater_add_umockdev_test(test_Link_usb
    COMMAND $<TARGET_FILE:test_Link_usb> --gtest_brief=1 TIMEOUT 120)
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_Link_usb)
