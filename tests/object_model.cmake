# The device object model (Link, Module, EntityClass) against the simulated
# module over TCP and a serial pty.
foreach(name test_Link test_Module test_Entity)
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
    continue()
  endif()
  updater_add_gtest(${name} SOURCES ${name}.cpp tests_support.cpp LIBS tessaroidsim TIMEOUT 180)
  list(APPEND UPDATER_CUSTOM_TESTS ${name})
endforeach()
