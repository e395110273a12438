# Tests of the update server client, the acquisition operations and the
# local update server; they need the server library and the BIRD writer.
updater_add_gtest(test_UpdateServerRequest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_UpdateServerRequest.cpp ${CMAKE_CURRENT_LIST_DIR}/tests_support.cpp
  LIBS updateserver birdwriter
  TIMEOUT 120)
list(APPEND UPDATER_CUSTOM_TESTS test_UpdateServerRequest)

updater_add_gtest(test_UpdaterAcquisition
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_UpdaterAcquisition.cpp ${CMAKE_CURRENT_LIST_DIR}/tests_support.cpp
  LIBS updateserver birdwriter
  TIMEOUT 120)
list(APPEND UPDATER_CUSTOM_TESTS test_UpdaterAcquisition)

updater_add_gtest(test_UpdaterServerEndToEnd
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_UpdaterServerEndToEnd.cpp ${CMAKE_CURRENT_LIST_DIR}/tests_support.cpp
  LIBS updateserver birdwriter
  TIMEOUT 180)
set_property(TEST test_UpdaterServerEndToEnd APPEND PROPERTY ENVIRONMENT
             "UPDATE_SERVER_BIN=$<TARGET_FILE:update-server>")
add_dependencies(test_UpdaterServerEndToEnd updater update-server)
list(APPEND UPDATER_CUSTOM_TESTS test_UpdaterServerEndToEnd)

# The real binary against a store others can reach and a server, files and
# tokens that try to drive the terminal or exhaust memory.
updater_add_gtest(test_untrusted_inputs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_untrusted_inputs.cpp ${CMAKE_CURRENT_LIST_DIR}/tests_support.cpp
  LIBS updateserver birdwriter
  TIMEOUT 240)
add_dependencies(test_untrusted_inputs updater)
list(APPEND UPDATER_CUSTOM_TESTS test_untrusted_inputs)
