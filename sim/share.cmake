# tessaroid-share: watch two processes share one simulated module through a
# packet server (see sim/README.md).
add_executable(tessaroid-share ${CMAKE_CURRENT_LIST_DIR}/share/tessaroid_share_main.cpp)
target_link_libraries(tessaroid-share PRIVATE tessaroid_broker)
