# -U with several devices at once, through the real binary: modules on the
# emulated USB bus and Ethernet modules in the test's own network namespace,
# in one run. Under umockdev's preload like test_update_usb (see update.cmake).
find_program(UMOCKDEV_WRAPPER_PROGRAM umockdev-wrapper)
if(TARGET usbsim AND UMOCKDEV_WRAPPER_PROGRAM)
  add_executable(test_fleet_update test_fleet_update.cpp tests_support.cpp)
  target_link_libraries(test_fleet_update PRIVATE updater_core usbsim tessaroidsim birdwriter updateserver
                        nlohmann_json::nlohmann_json GTest::gtest GTest::gmock updater_gtest_main)
  target_include_directories(test_fleet_update PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_dependencies(test_fleet_update updater)
  updater_add_umockdev_test(test_fleet_update
    COMMAND $<TARGET_FILE:test_fleet_update> --gtest_brief=1 --gtest_filter=FleetNamespace.Run
    TIMEOUT 900)
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_fleet_update)

#  - test_fleet_display: the console lines, summary and shared display of a
#    run over several devices, without devices.
updater_add_gtest(test_fleet_display SOURCES test_fleet_display.cpp tests_support.cpp TIMEOUT 60)
list(APPEND UPDATER_CUSTOM_TESTS test_fleet_display)

#  - test_fleet_stop: Ctrl+C with stop scopes on several threads.
updater_add_gtest(test_fleet_stop SOURCES test_fleet_stop.cpp tests_support.cpp TIMEOUT 60)
list(APPEND UPDATER_CUSTOM_TESTS test_fleet_stop)

#  - test_UnitArrivals: which units a station takes, without devices.
updater_add_gtest(test_UnitArrivals SOURCES test_UnitArrivals.cpp TIMEOUT 30)
list(APPEND UPDATER_CUSTOM_TESTS test_UnitArrivals)

#  - test_station: -U --watch with units plugged in one after another on the
#    emulated bus, through the real binary, in a network namespace.
if(TARGET usbsim AND UMOCKDEV_WRAPPER_PROGRAM)
  add_executable(test_station test_station.cpp tests_support.cpp)
  target_link_libraries(test_station PRIVATE updater_core imxliveloader usbsim tessaroidsim birdwriter
                        nlohmann_json::nlohmann_json GTest::gtest updater_gtest_main)
  target_include_directories(test_station PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_dependencies(test_station updater)
  updater_add_umockdev_test(test_station
    COMMAND $<TARGET_FILE:test_station> --gtest_brief=1 --gtest_filter=StationNamespace.Run
    TIMEOUT 600)
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_station)

#  - test_station_net: -U --watch -t TCPIP with Ethernet modules that come up
#    one after another in the test's own network namespace, and a module on
#    the emulated bus beside them, through the real binary.
if(TARGET usbsim AND UMOCKDEV_WRAPPER_PROGRAM)
  add_executable(test_station_net test_station_net.cpp tests_support.cpp)
  target_link_libraries(test_station_net PRIVATE updater_core usbsim tessaroidsim birdwriter
                        nlohmann_json::nlohmann_json GTest::gtest updater_gtest_main)
  target_include_directories(test_station_net PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_dependencies(test_station_net updater)
  updater_add_umockdev_test(test_station_net
    COMMAND $<TARGET_FILE:test_station_net> --gtest_brief=1 --gtest_filter=StationNetNamespace.Run
    TIMEOUT 600)
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_station_net)
