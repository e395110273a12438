# COBS decoder and the receive side of the serial framing stream. Seeds and
# regression inputs live in fuzz/corpus/<target>/ (make_framing_seeds.sh);
# test_framing_fuzz_replay runs them in the normal suite.
updater_add_fuzzer(fuzz_cobs_decode ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_cobs_decode.cpp
                   ${CMAKE_CURRENT_SOURCE_DIR}/framing_cobs_decode.cpp)
updater_add_fuzzer(fuzz_cobs_stream ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_cobs_stream.cpp
                   ${CMAKE_CURRENT_SOURCE_DIR}/framing_cobs_stream.cpp)
