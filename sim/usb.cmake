# Emulated USB bus (umockdev): library usbsim and the program usb-sim that
# puts simulated modules on it and runs a command against them.
if(UPDATER_HAVE_UMOCKDEV)
  add_library(usbsim STATIC ${CMAKE_CURRENT_LIST_DIR}/usb/UsbBus.cpp)
  target_include_directories(usbsim PUBLIC ${CMAKE_CURRENT_LIST_DIR}/usb)
  target_link_libraries(usbsim PUBLIC tessaroidsim PkgConfig::UMOCKDEV Threads::Threads)
  add_executable(usb-sim ${CMAKE_CURRENT_LIST_DIR}/usb/usb_sim_main.cpp)
  target_link_libraries(usb-sim PRIVATE usbsim)
endif()
