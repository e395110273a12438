# Firmware bytes per second through the device loader (plain data packets,
# byte arrays with pooled packets) next to the bare-socket limit, against
# one simulated module in the same run.
add_executable(bench_update ${CMAKE_CURRENT_SOURCE_DIR}/bench_update.cpp)
target_link_libraries(bench_update PRIVATE updater_core tessaroidsim benchmark::benchmark)
target_include_directories(bench_update PRIVATE ${PROJECT_SOURCE_DIR}/tests)
