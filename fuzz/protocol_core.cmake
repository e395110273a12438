# COBS decoder and the receive side of the serial framing stream.
updater_add_fuzzer(fuzz_cobs_decode ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_cobs_decode.cpp)
updater_add_fuzzer(fuzz_cobs_stream ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_cobs_stream.cpp)
