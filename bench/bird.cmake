# Loading BIRD files: time (Google Benchmark) and peak memory (a plain
# program to run in a fresh process, e.g. on a file made by bird-writer).
add_executable(bench_bird ${CMAKE_CURRENT_SOURCE_DIR}/bench_bird.cpp)
target_link_libraries(bench_bird PRIVATE updater_core birdwriter benchmark::benchmark)
add_executable(bird_load_peak ${CMAKE_CURRENT_SOURCE_DIR}/bird_load_peak.cpp)
target_link_libraries(bird_load_peak PRIVATE updater_core)
