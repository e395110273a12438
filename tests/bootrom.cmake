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
