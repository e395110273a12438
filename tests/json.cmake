# --json through the real binary: the commands that need no USB device
# (local server, BIRD files, the simulated LPC boot ROM) here; -D and -U over
# the emulated USB bus in test_json_usb.
updater_add_gtest(test_json_output
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_json_output.cpp ${CMAKE_CURRENT_LIST_DIR}/tests_support.cpp
  LIBS bootromsim updateserver birdwriter nlohmann_json::nlohmann_json
  TIMEOUT 180)
add_dependencies(test_json_output updater)
list(APPEND UPDATER_CUSTOM_TESTS test_json_output)

find_program(UMOCKDEV_WRAPPER_PROGRAM umockdev-wrapper)
if(TARGET usbsim AND UMOCKDEV_WRAPPER_PROGRAM)
  add_executable(test_json_usb test_json_usb.cpp tests_support.cpp)
  target_link_libraries(test_json_usb PRIVATE updater_core usbsim tessaroidsim birdwriter
                        nlohmann_json::nlohmann_json GTest::gtest GTest::gmock updater_gtest_main)
  target_include_directories(test_json_usb PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_dependencies(test_json_usb updater)
  updater_add_umockdev_test(test_json_usb
    COMMAND $<TARGET_FILE:test_json_usb> --gtest_brief=1 TIMEOUT 240)
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_json_usb)
