# Flashing 256 KiB into the simulated LPC boot ROM: our client and lpc21isp.
add_executable(bench_lpc_flash ${CMAKE_CURRENT_LIST_DIR}/bench_lpc_flash.cpp
  ${PROJECT_SOURCE_DIR}/tests/tests_support.cpp)
target_include_directories(bench_lpc_flash PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_lpc_flash PRIVATE updater_core bootromsim birdwriter benchmark::benchmark)
target_compile_definitions(bench_lpc_flash PRIVATE UPDATER_BIN="$<TARGET_FILE:updater>")
add_dependencies(bench_lpc_flash updater)

# Writing an i.MX live loader into the simulated serial download ROM: our
# SDP loader over the serial transport and imx_uart.
add_executable(bench_imx_sdp ${CMAKE_CURRENT_LIST_DIR}/bench_imx_sdp.cpp
  ${PROJECT_SOURCE_DIR}/tests/tests_support.cpp)
target_include_directories(bench_imx_sdp PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_imx_sdp PRIVATE updater_core bootromsim benchmark::benchmark)
add_executable(sdp_write_loader ${CMAKE_CURRENT_LIST_DIR}/sdp_write_loader.cpp)
target_link_libraries(sdp_write_loader PRIVATE updater_core)
target_compile_definitions(bench_imx_sdp PRIVATE SDP_WRITE_LOADER_BIN="$<TARGET_FILE:sdp_write_loader>")
add_dependencies(bench_imx_sdp sdp_write_loader)

# The same over USB HID against the simulated ROM's hidraw node; run under
# umockdev-wrapper (see the source).
if(TARGET bootromhid)
  add_executable(bench_imx_hid ${CMAKE_CURRENT_LIST_DIR}/bench_imx_hid.cpp)
  target_link_libraries(bench_imx_hid PRIVATE updater_core bootromhid benchmark::benchmark)
endif()
