# Packet FIFO and serial framing benchmarks.
add_executable(bench_packetfifo ${CMAKE_CURRENT_SOURCE_DIR}/bench_packetfifo.cpp)
target_link_libraries(bench_packetfifo PRIVATE tessaroid benchmark::benchmark)
