# Packet server and client links against the simulated module over TCP.
updater_add_gtest(test_aServer SOURCES test_aServer.cpp tests_support.cpp LIBS tessaroidsim TIMEOUT 120)
set_property(TEST test_aServer APPEND PROPERTY ENVIRONMENT "${ZEROMQ_TSAN_OPTIONS}")
list(APPEND UPDATER_CUSTOM_TESTS test_aServer)

# Replays the committed packet server fuzz inputs.
updater_add_gtest(test_broker_fuzz_replay
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_broker_fuzz_replay.cpp ${PROJECT_SOURCE_DIR}/fuzz/broker_frames.cpp
  TIMEOUT 60)
target_include_directories(test_broker_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
target_compile_definitions(test_broker_fuzz_replay PRIVATE FUZZ_CORPUS_DIR="${PROJECT_SOURCE_DIR}/fuzz/corpus")
list(APPEND UPDATER_CUSTOM_TESTS test_broker_fuzz_replay)

# Separate processes (tessaroid-share) sharing one simulated module.
updater_add_gtest(test_aServer_processes SOURCES test_aServer_processes.cpp tests_support.cpp
                  LIBS tessaroidsim TIMEOUT 180)
set_property(TEST test_aServer_processes APPEND PROPERTY ENVIRONMENT
             "TESSAROID_SHARE_BIN=$<TARGET_FILE:tessaroid-share>" "${ZEROMQ_TSAN_OPTIONS}")
add_dependencies(test_aServer_processes tessaroid-share)
list(APPEND UPDATER_CUSTOM_TESTS test_aServer_processes)

# Discovery answers of the server, inside network namespaces the test makes
# itself (it re-runs itself under `unshare -rn`).
updater_add_gtest(test_aServer_discovery SOURCES test_aServer_discovery.cpp tests_support.cpp
                  LIBS tessaroidsim TIMEOUT 150)
set_property(TEST test_aServer_discovery APPEND PROPERTY ENVIRONMENT
             "TESSAROID_SHARE_BIN=$<TARGET_FILE:tessaroid-share>" "${ZEROMQ_TSAN_OPTIONS}")
add_dependencies(test_aServer_discovery tessaroid-share)
list(APPEND UPDATER_CUSTOM_TESTS test_aServer_discovery)
# The outer run skips the cases that only run inside the namespaces the
# Namespaces.* case makes (and checks that none is skipped there): the
# component is skipped only when those namespaces cannot be made.
set_tests_properties(test_aServer_discovery PROPERTIES
  SKIP_REGULAR_EXPRESSION "cannot make network namespaces;no /usr/bin/unshare")
updater_skips_run_elsewhere(test_aServer_discovery)

# The same over emulated USB, under umockdev's preload (see tests/usb.cmake).
if(TARGET usbsim)
  add_executable(test_aServer_usb test_aServer_usb.cpp)
  target_link_libraries(test_aServer_usb PRIVATE updater_core usbsim GTest::gtest updater_gtest_main)
  target_include_directories(test_aServer_usb PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  updater_add_umockdev_test(test_aServer_usb
    COMMAND $<TARGET_FILE:test_aServer_usb> --gtest_brief=1 TIMEOUT 120
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_BINARY_DIR}/zeromq_umockdev.tsan.supp")
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_aServer_usb)
