# base64_decode, which turns the update server's text into BIRD files.
# Run: build/fuzz/fuzz/fuzz_base64 -max_total_time=60
updater_add_fuzzer(fuzz_base64 ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_base64.cpp)
