add_executable(display_probe ${CMAKE_CURRENT_LIST_DIR}/display_probe.cpp)
target_link_libraries(display_probe PRIVATE updater_core)

updater_add_gtest(test_CLI_Display SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_CLI_Display.cpp
                  ${CMAKE_CURRENT_LIST_DIR}/tests_support.cpp TIMEOUT 60)
set_property(TEST test_CLI_Display APPEND PROPERTY ENVIRONMENT
             "DISPLAY_PROBE=$<TARGET_FILE:display_probe>")
add_dependencies(test_CLI_Display display_probe)
list(APPEND UPDATER_CUSTOM_TESTS test_CLI_Display)
