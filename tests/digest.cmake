# The SHA-256 digest of stored builds.
#  - test_BuildDigest: the digest, its sha256sum line and how digest files
#    are read, case by case against the real sha256sum (one CTest by the
#    default rule).
#  - test_digest_store: -G, -L and -C with the updater binary and the local
#    update server.
#  - test_digest_usb: end to end, the updater binary with the local update
#    server and a simulated module on the emulated USB bus (whole under
#    umockdev's preload, like test_update_usb).
updater_add_gtest(test_digest_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_digest_store.cpp ${CMAKE_CURRENT_LIST_DIR}/tests_support.cpp
  LIBS updateserver birdwriter TIMEOUT 120)
add_dependencies(test_digest_store updater)
list(APPEND UPDATER_CUSTOM_TESTS test_digest_store)

if(TARGET usbsim AND UMOCKDEV_WRAPPER)
  add_executable(test_digest_usb test_digest_usb.cpp tests_support.cpp)
  target_link_libraries(test_digest_usb PRIVATE updater_core usbsim tessaroidsim birdwriter
                        updateserver GTest::gtest GTest::gmock updater_gtest_main)
  target_include_directories(test_digest_usb PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_dependencies(test_digest_usb updater)
  updater_add_umockdev_test(test_digest_usb
    COMMAND $<TARGET_FILE:test_digest_usb> --gtest_brief=1 TIMEOUT 180)
endif()
list(APPEND UPDATER_CUSTOM_TESTS test_digest_usb)
