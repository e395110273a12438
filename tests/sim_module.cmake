# Tests of the simulated module; they drive it through plain sockets and
# pseudo-terminals.
foreach(name test_sim_module test_sim_module_loader test_sim_module_cli)
  updater_add_gtest(${name} SOURCES ${name}.cpp tests_support.cpp LIBS tessaroidsim TIMEOUT 90)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "TESSAROID_SIM_BIN=$<TARGET_FILE:tessaroid-sim>")
  list(APPEND UPDATER_CUSTOM_TESTS ${name})
endforeach()
