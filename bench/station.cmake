# updater -U --watch against units plugged in one after another on the
# emulated USB bus: how soon a unit's update starts, and what 200 units
# leave behind; under umockdev-wrapper (see the source).
if(TARGET usbsim)
  add_executable(bench_station ${CMAKE_CURRENT_SOURCE_DIR}/bench_station.cpp
                               ${PROJECT_SOURCE_DIR}/tests/tests_support.cpp)
  target_link_libraries(bench_station PRIVATE updater_core usbsim tessaroidsim birdwriter
                        benchmark::benchmark)
  target_include_directories(bench_station PRIVATE ${PROJECT_SOURCE_DIR}/tests
                             ${PROJECT_SOURCE_DIR}/unix)
  target_compile_definitions(bench_station PRIVATE UPDATER_BINARY="$<TARGET_FILE:updater>")
  add_dependencies(bench_station updater)
endif()
