# The device library driven from many threads at once (device threads on
# the emulated USB bus and loopback TCP, bus walks, USB refreshes, the link
# registry). Runs whole under umockdev's preload, as the other emulated USB
# tests do; its worth is in the tsan and asan presets.
if(TARGET usbsim)
  add_executable(test_library_threads test_library_threads.cpp tests_support.cpp
                 ${PROJECT_SOURCE_DIR}/sim/usb/umockdev_open_lock.cpp)
  target_link_libraries(test_library_threads PRIVATE updater_core usbsim tessaroidsim ${CMAKE_DL_LIBS}
                        GTest::gtest updater_gtest_main)
  target_include_directories(test_library_threads PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  updater_add_umockdev_test(test_library_threads
    COMMAND $<TARGET_FILE:test_library_threads> --gtest_brief=1 TIMEOUT 180)
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_library_threads)
