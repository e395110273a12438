# Request/reply round trips through the link engine and through a plain
# socket, against one simulated module in the same run.
add_executable(bench_link ${CMAKE_CURRENT_SOURCE_DIR}/bench_link.cpp)
target_link_libraries(bench_link PRIVATE tessaroid tessaroidsim benchmark::benchmark)
