# updater -U of eight simulated modules at once (emulated USB bus and a
# veth pair) against one module's update; run under umockdev-wrapper (see
# the source).
if(TARGET usbsim)
  add_executable(bench_fleet ${CMAKE_CURRENT_SOURCE_DIR}/bench_fleet.cpp
                             ${PROJECT_SOURCE_DIR}/tests/tests_support.cpp)
  target_link_libraries(bench_fleet PRIVATE updater_core usbsim tessaroidsim birdwriter
                        benchmark::benchmark)
  target_include_directories(bench_fleet PRIVATE ${PROJECT_SOURCE_DIR}/tests
                             ${PROJECT_SOURCE_DIR}/unix)
  target_compile_definitions(bench_fleet PRIVATE UPDATER_BINARY="$<TARGET_FILE:updater>")
  add_dependencies(bench_fleet updater)
endif()
