# Round trips over emulated USB; run under umockdev-wrapper (see the source).
if(TARGET usbsim)
  add_executable(bench_usb ${CMAKE_CURRENT_SOURCE_DIR}/bench_usb.cpp)
  target_link_libraries(bench_usb PRIVATE usbsim tessaroid benchmark::benchmark)
endif()
# How soon a unit plugged in is found: hot-plug events next to the walk
# period; under umockdev-wrapper too.
if(TARGET usbsim)
  add_executable(bench_usb_arrival ${CMAKE_CURRENT_SOURCE_DIR}/bench_usb_arrival.cpp)
  target_link_libraries(bench_usb_arrival PRIVATE usbsim tessaroid benchmark::benchmark)
endif()
# What one request, one transfer, a link round trip and the loader's
# firmware bytes cost on the emulated bus, beside loopback TCP in one run;
# under umockdev-wrapper too.
if(TARGET usbsim)
  add_executable(bench_usb_cost ${CMAKE_CURRENT_SOURCE_DIR}/bench_usb_cost.cpp)
  target_link_libraries(bench_usb_cost PRIVATE updater_core usbsim tessaroidsim
                        benchmark::benchmark)
  target_include_directories(bench_usb_cost PRIVATE ${PROJECT_SOURCE_DIR}/tests
                             ${PROJECT_SOURCE_DIR}/unix)
endif()
