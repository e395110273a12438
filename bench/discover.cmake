# updater -D of the real binary against simulated modules on the emulated
# USB bus and on a veth pair; run under umockdev-wrapper (see the source).
if(TARGET usbsim)
  add_executable(bench_discover ${CMAKE_CURRENT_SOURCE_DIR}/bench_discover.cpp
                                ${PROJECT_SOURCE_DIR}/tests/tests_support.cpp)
  target_link_libraries(bench_discover PRIVATE updater_core usbsim tessaroidsim benchmark::benchmark)
  target_include_directories(bench_discover PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/unix)
  target_compile_definitions(bench_discover PRIVATE UPDATER_BINARY="$<TARGET_FILE:updater>")
  add_dependencies(bench_discover updater)
endif()
