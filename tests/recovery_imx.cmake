# i.MX recovery against the simulated boot ROM (HID on the emulated USB bus,
# or a UART on a pty) whose live loader comes up on the emulated USB bus;
# the real updater binary with the local update server. The test process
# hosts the bus, so it runs whole under umockdev's preload.
if(TARGET imxliveloader)
  add_executable(test_recovery_imx test_recovery_imx.cpp tests_support.cpp)
  target_link_libraries(test_recovery_imx PRIVATE updater_core imxliveloader bootromhid usbsim
                        updateserver birdwriter nlohmann_json::nlohmann_json GTest::gtest
                        updater_gtest_main)
  target_include_directories(test_recovery_imx PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(test_recovery_imx PRIVATE BOOTROM_SIM_BIN="$<TARGET_FILE:bootrom-sim>")
  add_dependencies(test_recovery_imx updater bootrom-sim)
  updater_add_umockdev_test(test_recovery_imx
    COMMAND $<TARGET_FILE:test_recovery_imx> --gtest_brief=1 TIMEOUT 300
    ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1")
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_recovery_imx)
