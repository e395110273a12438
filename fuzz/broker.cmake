# The packet server's handling of client frames. Seeds and regression
# inputs live in fuzz/corpus/fuzz_broker_frames/ (make_broker_seeds.sh);
# test_broker_fuzz_replay runs them in the normal suite.
updater_add_fuzzer(fuzz_broker_frames ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_broker_frames.cpp
                   ${CMAKE_CURRENT_SOURCE_DIR}/broker_frames.cpp)
