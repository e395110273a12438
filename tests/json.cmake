# --json through the real binary: the commands that need no USB device
# (local server, BIRD files, the simulated LPC boot ROM) here; -D and -U over
# the emulated USB bus in test_json_usb.
updater_add_gtest(test_json_output
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_json_output.cpp ${CMAKE_CURRENT_LIST_DIR}/tests_support.cpp
  LIBS bootromsim updateserver birdwriter nlohmann_json::nlohmann_json
  TIMEOUT 180)
add_dependencies(test_json_output updater)
list(APPEND UPDATER_CUSTOM_TESTS test_json_output)
