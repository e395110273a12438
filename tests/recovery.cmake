# Recovery through the simulated boot ROMs, with the real updater binary
# against the local update server.
updater_add_gtest(test_recovery_lpc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_recovery_lpc.cpp ${CMAKE_CURRENT_LIST_DIR}/tests_support.cpp
  LIBS bootromsim updateserver birdwriter
  TIMEOUT 240)
add_dependencies(test_recovery_lpc updater)
list(APPEND UPDATER_CUSTOM_TESTS test_recovery_lpc)
