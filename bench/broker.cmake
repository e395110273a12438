# Round trips through the packet server next to the same exchange on a
# direct link, against one simulated module in the same run; the rate of
# many clients, the stop time of a client link and the idle processor time
# of a process that shares a module (tessaroid-share).
add_executable(bench_broker ${CMAKE_CURRENT_SOURCE_DIR}/bench_broker.cpp)
target_link_libraries(bench_broker PRIVATE tessaroid_broker tessaroidsim benchmark::benchmark)
target_compile_definitions(bench_broker PRIVATE TESSAROID_SHARE_BIN="$<TARGET_FILE:tessaroid-share>")
add_dependencies(bench_broker tessaroid-share)
