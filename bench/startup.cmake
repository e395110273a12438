# Start-up of the tool beside Debian's dfu-util, in turns in one run.
add_executable(bench_startup ${CMAKE_CURRENT_SOURCE_DIR}/bench_startup.cpp)
target_link_libraries(bench_startup PRIVATE benchmark::benchmark)
target_compile_definitions(bench_startup PRIVATE UPDATER_BINARY="$<TARGET_FILE:updater>"
                           UPDATER_ONLINE_BINARY="$<TARGET_FILE:updater-online>")
add_dependencies(bench_startup updater)
