# Request/reply round trips through the link engine and through a plain
# socket, against one simulated module in the same run.
add_executable(bench_link ${CMAKE_CURRENT_SOURCE_DIR}/bench_link.cpp)
target_link_libraries(bench_link PRIVATE tessaroid tessaroidsim benchmark::benchmark)

# The same over emulated USB; run under umockdev-wrapper (see the source).
if(TARGET usbsim)
  add_executable(bench_link_usb ${CMAKE_CURRENT_SOURCE_DIR}/bench_link_usb.cpp)
  target_link_libraries(bench_link_usb PRIVATE usbsim tessaroid tessaroidsim benchmark::benchmark)
endif()
