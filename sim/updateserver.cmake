# The local update server: a library the tests run in-process and the
# update-server program for people (and end-to-end tests).
updater_pkg_target(HTTPLIB cpp-httplib REQUIRED)
find_package(OpenSSL REQUIRED)

add_library(updateserver STATIC ${CMAKE_CURRENT_SOURCE_DIR}/updateserver/UpdateServer.cpp)
target_include_directories(updateserver PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/updateserver)
target_link_libraries(updateserver PUBLIC PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto
                      Threads::Threads PRIVATE updater_core)

add_executable(update-server ${CMAKE_CURRENT_SOURCE_DIR}/updateserver/update_server_main.cpp)
target_link_libraries(update-server PRIVATE updateserver)
