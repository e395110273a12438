# Link streams and the entity classes against the simulated module (in this
# process, over loopback TCP).
foreach(name test_LinkStreaming test_Entities)
  updater_add_gtest(${name} SOURCES ${name}.cpp tests_support.cpp LIBS tessaroidsim TIMEOUT 120)
  list(APPEND UPDATER_CUSTOM_TESTS ${name})
endforeach()
