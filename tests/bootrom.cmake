# Boot ROM simulators and the clients that talk to them over ptys.
updater_add_gtest(test_bootrom_sim
  SOURCES test_bootrom_sim.cpp tests_support.cpp
  LIBS bootromsim
  TIMEOUT 120)
target_compile_definitions(test_bootrom_sim PRIVATE BOOTROM_SIM_BIN="$<TARGET_FILE:bootrom-sim>")
add_dependencies(test_bootrom_sim bootrom-sim)
list(APPEND UPDATER_CUSTOM_TESTS test_bootrom_sim)

updater_add_gtest(test_sdploader
  SOURCES test_sdploader.cpp
  LIBS bootromsim
  TIMEOUT 60)
list(APPEND UPDATER_CUSTOM_TESTS test_sdploader)

updater_add_gtest(test_nxpserial
  SOURCES test_nxpserial.cpp tests_support.cpp
  LIBS bootromsim
  TIMEOUT 120)
list(APPEND UPDATER_CUSTOM_TESTS test_nxpserial)

# Needs umockdev's preload: the test runs under umockdev-wrapper.
if(TARGET bootromhid)
  add_executable(test_hid_sdploader test_hid_sdploader.cpp tests_support.cpp)
  target_link_libraries(test_hid_sdploader PRIVATE updater_core bootromhid PkgConfig::UMOCKDEV
    GTest::gtest updater_gtest_main)
  target_include_directories(test_hid_sdploader PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_executable(hid_sdp_client hid_sdp_client.cpp)
  target_link_libraries(hid_sdp_client PRIVATE updater_core)
  target_compile_definitions(test_hid_sdploader PRIVATE BOOTROM_SIM_BIN="$<TARGET_FILE:bootrom-sim>"
    HID_SDP_CLIENT_BIN="$<TARGET_FILE:hid_sdp_client>")
  add_dependencies(test_hid_sdploader bootrom-sim hid_sdp_client)
  updater_add_umockdev_test(test_hid_sdploader
    COMMAND $<TARGET_FILE:test_hid_sdploader> --gtest_brief=1 TIMEOUT 60
    ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0")
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_hid_sdploader)
