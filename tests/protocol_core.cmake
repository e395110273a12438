# Replays the committed framing fuzz inputs through the fuzzers' entry points.
updater_add_gtest(test_framing_fuzz_replay
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_framing_fuzz_replay.cpp
          ${PROJECT_SOURCE_DIR}/fuzz/framing_cobs_decode.cpp
          ${PROJECT_SOURCE_DIR}/fuzz/framing_cobs_stream.cpp
  TIMEOUT 60)
target_include_directories(test_framing_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
target_compile_definitions(test_framing_fuzz_replay PRIVATE
  FUZZ_CORPUS_DIR="${PROJECT_SOURCE_DIR}/fuzz/corpus")
list(APPEND UPDATER_CUSTOM_TESTS test_framing_fuzz_replay)
