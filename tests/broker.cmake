# Packet server and client links against the simulated module over TCP.
updater_add_gtest(test_aServer SOURCES test_aServer.cpp tests_support.cpp LIBS tessaroidsim TIMEOUT 120)
list(APPEND UPDATER_CUSTOM_TESTS test_aServer)
