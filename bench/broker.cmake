# Round trips through the packet server next to the same exchange on a
# direct link, against one simulated module in the same run.
add_executable(bench_broker ${CMAKE_CURRENT_SOURCE_DIR}/bench_broker.cpp)
target_link_libraries(bench_broker PRIVATE tessaroid tessaroidsim benchmark::benchmark)
