# Tests of the BIRD reader and the store, over files made by the writer.
updater_add_gtest(test_BirdFile
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_BirdFile.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests_support.cpp
  LIBS birdwriter TIMEOUT 60)
updater_add_gtest(test_UpdaterStore
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_UpdaterStore.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests_support.cpp
  LIBS birdwriter TIMEOUT 60)
updater_add_gtest(test_bird_check_cli
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_bird_check_cli.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests_support.cpp
  LIBS birdwriter TIMEOUT 60)
add_dependencies(test_bird_check_cli updater)
updater_add_gtest(test_BirdWriter
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_BirdWriter.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests_support.cpp
  LIBS birdwriter TIMEOUT 60)
set_tests_properties(test_BirdWriter PROPERTIES ENVIRONMENT
  "BIRD_WRITER_BIN=$<TARGET_FILE:bird-writer>;TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}/tests")
# Replays the committed fuzz inputs through the fuzzers' own entry points.
updater_add_gtest(test_fuzz_replay
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_fuzz_replay.cpp ${PROJECT_SOURCE_DIR}/fuzz/fuzz_entries.cpp
  LIBS birdwriter TIMEOUT 120)
target_include_directories(test_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
target_compile_definitions(test_fuzz_replay PRIVATE
  FUZZ_CORPUS_DIR="${PROJECT_SOURCE_DIR}/fuzz/corpus")
list(APPEND UPDATER_CUSTOM_TESTS test_BirdFile test_bird_check_cli test_UpdaterStore test_BirdWriter test_fuzz_replay)
# Signed files: the block, the rules of trust, -C, and the signing program.
updater_add_gtest(test_BirdSignature
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_BirdSignature.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests_support.cpp
  LIBS birdwriter TIMEOUT 120)
add_dependencies(test_BirdSignature updater tessaroid-sign)
set_tests_properties(test_BirdSignature PROPERTIES ENVIRONMENT
  "UPDATER_BIN=$<TARGET_FILE:updater>;TESSAROID_SIGN_BIN=$<TARGET_FILE:tessaroid-sign>")
list(APPEND UPDATER_CUSTOM_TESTS test_BirdSignature)
