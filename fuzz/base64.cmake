# base64_decode, which turns the update server's text into BIRD files.
# Seeds in fuzz/corpus/fuzz_base64/; test_fuzz_replay runs them in the suite.
updater_add_fuzzer(fuzz_base64 ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_base64.cpp
                   ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_entries.cpp)

# The build's reply read as it arrives (an "ok" line, then base64), in pieces.
updater_add_fuzzer(fuzz_bird_reply ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_bird_reply.cpp
                   ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_entries.cpp)
