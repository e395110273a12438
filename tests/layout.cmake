# The include boundaries of the tree (cmake/CheckLayout.cmake), and a run of
# that check over a scratch tree that crosses each of them.
add_test(NAME test_layout
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayout.cmake)
add_test(NAME test_layout_check
  COMMAND ${CMAKE_COMMAND} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/layout_scratch
          -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayoutSelfTest.cmake)
set_tests_properties(test_layout test_layout_check PROPERTIES TIMEOUT 60)

# The libraries the tool and its online program load at start-up: none of
# the broker's, and libcurl only in the online program.
add_test(NAME test_tool_libraries
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:updater>
          -DONLINE_PROGRAM=$<TARGET_FILE:updater-online>
          -P ${PROJECT_SOURCE_DIR}/cmake/CheckToolLibraries.cmake)
set_tests_properties(test_tool_libraries PROPERTIES TIMEOUT 60)
