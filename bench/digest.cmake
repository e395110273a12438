# The digest check of a stored 8 MiB build next to writing that build
# through a simulated module's loader, in one run.
add_executable(bench_digest ${CMAKE_CURRENT_SOURCE_DIR}/bench_digest.cpp
               ${PROJECT_SOURCE_DIR}/tests/tests_support.cpp)
target_link_libraries(bench_digest PRIVATE updater_core tessaroidsim birdwriter benchmark::benchmark)
target_include_directories(bench_digest PRIVATE ${PROJECT_SOURCE_DIR}/tests)
