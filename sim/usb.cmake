# Emulated USB bus (umockdev): library usbsim and the program usb-sim that
# puts simulated modules on it and runs a command against them.
if(UPDATER_HAVE_UMOCKDEV)
  add_library(usbsim STATIC ${CMAKE_CURRENT_LIST_DIR}/usb/UsbBus.cpp)
  target_include_directories(usbsim PUBLIC ${CMAKE_CURRENT_LIST_DIR}/usb)
  target_link_libraries(usbsim PUBLIC tessaroidsim PkgConfig::UMOCKDEV Threads::Threads)
  # What usb-sim's control socket plugs in: modules and i.MX boards.
  add_library(usbcontrol STATIC ${CMAKE_CURRENT_LIST_DIR}/usb/BusControl.cpp
              ${CMAKE_CURRENT_LIST_DIR}/usb/ControlSocket.cpp)
  target_include_directories(usbcontrol PUBLIC ${CMAKE_CURRENT_LIST_DIR}/usb)
  target_link_libraries(usbcontrol PUBLIC usbsim imxliveloader bootromhid)
  add_executable(usb-sim ${CMAKE_CURRENT_LIST_DIR}/usb/usb_sim_main.cpp)
  target_link_libraries(usb-sim PRIVATE usbcontrol)
endif()
