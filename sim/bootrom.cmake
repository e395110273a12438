# Simulated boot ROMs: the LPC17xx UART ISP ROM and the i.MX RT serial
# download ROM, as a library for tests and other simulators, and the
# `bootrom-sim` program that serves one on a pseudo-terminal.
add_library(bootromsim STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bootrom/LpcIspRom.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bootrom/ImxSdpRom.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bootrom/PtyServer.cpp)
target_include_directories(bootromsim PUBLIC ${CMAKE_CURRENT_LIST_DIR}/bootrom)
target_link_libraries(bootromsim PUBLIC Threads::Threads)
# The byte-order helpers of the device library (header only).
target_include_directories(bootromsim PRIVATE ${PROJECT_SOURCE_DIR}/common)

add_executable(bootrom-sim ${CMAKE_CURRENT_LIST_DIR}/bootrom/main.cpp)
target_link_libraries(bootrom-sim PRIVATE bootromsim)

# The i.MX ROM as a USB HID device inside a umockdev testbed, for tests and
# for `bootrom-sim imx --hid` (only where umockdev is installed).
if(UPDATER_HAVE_UMOCKDEV)
  add_library(bootromhid STATIC ${CMAKE_CURRENT_LIST_DIR}/bootrom/HidRomTestbed.cpp)
  target_link_libraries(bootromhid PUBLIC bootromsim PkgConfig::UMOCKDEV)
  target_include_directories(bootromhid PRIVATE ${PROJECT_SOURCE_DIR}/common)
  target_link_libraries(bootrom-sim PRIVATE bootromhid)
  target_compile_definitions(bootrom-sim PRIVATE BOOTROM_SIM_HID=1)

  # The live loader an i.MX ROM starts: a simulated module on the emulated
  # USB bus (sim/usb).
  add_library(imxliveloader STATIC ${CMAKE_CURRENT_LIST_DIR}/bootrom/ImxLiveLoader.cpp)
  target_link_libraries(imxliveloader PUBLIC bootromsim usbsim)
  target_link_libraries(bootrom-sim PRIVATE imxliveloader)
endif()
