# Firmware bytes per second through the device loader (plain data packets,
# byte arrays with pooled packets) next to the bare-socket limit, against
# one simulated module in the same run.
add_executable(bench_update ${CMAKE_CURRENT_SOURCE_DIR}/bench_update.cpp)
target_link_libraries(bench_update PRIVATE updater_core tessaroidsim benchmark::benchmark)
target_include_directories(bench_update PRIVATE ${PROJECT_SOURCE_DIR}/tests)

# The fixed cost of the real binary's -U over TCP/IP beyond the module's
# restarts; re-runs itself in a network namespace (see the source).
add_executable(bench_update_restart ${CMAKE_CURRENT_SOURCE_DIR}/bench_update_restart.cpp
                                    ${PROJECT_SOURCE_DIR}/tests/tests_support.cpp)
target_link_libraries(bench_update_restart PRIVATE updater_core tessaroidsim birdwriter
                      benchmark::benchmark)
target_include_directories(bench_update_restart PRIVATE ${PROJECT_SOURCE_DIR}/tests
                           ${PROJECT_SOURCE_DIR}/unix)
target_compile_definitions(bench_update_restart PRIVATE UPDATER_BINARY="$<TARGET_FILE:updater>")
add_dependencies(bench_update_restart updater)
