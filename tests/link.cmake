# Link engine tests against the simulated module (TCP and pty).
updater_add_gtest(test_aLink SOURCES test_aLink.cpp tests_support.cpp LIBS tessaroidsim TIMEOUT 120)
list(APPEND UPDATER_CUSTOM_TESTS test_aLink)
