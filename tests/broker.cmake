# Packet server and client links against the simulated module over TCP.
updater_add_gtest(test_aServer SOURCES test_aServer.cpp tests_support.cpp LIBS tessaroidsim TIMEOUT 120)
list(APPEND UPDATER_CUSTOM_TESTS test_aServer)

# Replays the committed packet server fuzz inputs.
updater_add_gtest(test_broker_fuzz_replay
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_broker_fuzz_replay.cpp ${PROJECT_SOURCE_DIR}/fuzz/broker_frames.cpp
  TIMEOUT 60)
target_include_directories(test_broker_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
target_compile_definitions(test_broker_fuzz_replay PRIVATE FUZZ_CORPUS_DIR="${PROJECT_SOURCE_DIR}/fuzz/corpus")
list(APPEND UPDATER_CUSTOM_TESTS test_broker_fuzz_replay)

# Separate processes (tessaroid-share) sharing one simulated module.
updater_add_gtest(test_aServer_processes SOURCES test_aServer_processes.cpp tests_support.cpp
                  LIBS tessaroidsim TIMEOUT 180)
set_property(TEST test_aServer_processes APPEND PROPERTY ENVIRONMENT
             "TESSAROID_SHARE_BIN=$<TARGET_FILE:tessaroid-share>")
add_dependencies(test_aServer_processes tessaroid-share)
list(APPEND UPDATER_CUSTOM_TESTS test_aServer_processes)

# Discovery answers of the server, inside network namespaces the test makes
# itself (it re-runs itself under `unshare -rn`).
updater_add_gtest(test_aServer_discovery SOURCES test_aServer_discovery.cpp tests_support.cpp
                  LIBS tessaroidsim TIMEOUT 150)
list(APPEND UPDATER_CUSTOM_TESTS test_aServer_discovery)
