# The BIRD reader, the signature block's parser and the settings reader. Seeds and regression inputs live
# in fuzz/corpus/<target>/; test_fuzz_replay runs them in the normal suite.
updater_add_fuzzer(fuzz_birdfile ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_birdfile.cpp
                   ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_entries.cpp)
updater_add_fuzzer(fuzz_keyvalue ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_keyvalue.cpp
                   ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_entries.cpp)
updater_add_fuzzer(fuzz_signature ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_signature.cpp
                   ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_entries.cpp)
