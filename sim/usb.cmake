# Emulated USB bus (umockdev): library usbsim and the program usb-sim that
# puts simulated modules on it and runs a command against them.
if(UPDATER_HAVE_UMOCKDEV)
  # Opens and closes take turns in programs run against the bus (see the
  # source); the bus puts it in their LD_PRELOAD.
  add_library(umockdev-open-lock MODULE ${CMAKE_CURRENT_LIST_DIR}/usb/umockdev_open_lock.cpp)
  set_target_properties(umockdev-open-lock PROPERTIES PREFIX "lib")
  target_link_libraries(umockdev-open-lock PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
  # Loaded into sanitised and plain programs alike, ahead of their runtimes.
  target_compile_options(umockdev-open-lock PRIVATE -fno-sanitize=all)
  add_library(usbsim STATIC ${CMAKE_CURRENT_LIST_DIR}/usb/UsbBus.cpp ${CMAKE_CURRENT_LIST_DIR}/usb/NodeServer.cpp
              ${CMAKE_CURRENT_LIST_DIR}/usb/UeventDelivery.cpp)
  add_dependencies(usbsim umockdev-open-lock)
  target_compile_definitions(usbsim PRIVATE
    USBSIM_OPEN_LOCK="$<TARGET_FILE:umockdev-open-lock>")
  target_include_directories(usbsim PUBLIC ${CMAKE_CURRENT_LIST_DIR}/usb)
  target_link_libraries(usbsim PUBLIC tessaroidsim PkgConfig::UMOCKDEV Threads::Threads ${CMAKE_DL_LIBS})
  # What usb-sim's control socket plugs in: modules and i.MX boards.
  add_library(usbcontrol STATIC ${CMAKE_CURRENT_LIST_DIR}/usb/BusControl.cpp
              ${CMAKE_CURRENT_LIST_DIR}/usb/ControlSocket.cpp)
  target_include_directories(usbcontrol PUBLIC ${CMAKE_CURRENT_LIST_DIR}/usb)
  target_link_libraries(usbcontrol PUBLIC usbsim imxliveloader bootromhid)
  add_executable(usb-sim ${CMAKE_CURRENT_LIST_DIR}/usb/usb_sim_main.cpp)
  target_link_libraries(usb-sim PRIVATE usbcontrol)
endif()
