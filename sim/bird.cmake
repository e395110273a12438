# BIRD file writer: a library for tests, simulators and the local update
# server, and the bird-writer command-line tool over it.
add_library(birdwriter STATIC ${CMAKE_CURRENT_SOURCE_DIR}/bird/BirdWriter.cpp)
target_include_directories(birdwriter PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/bird)
target_link_libraries(birdwriter PUBLIC ZLIB::ZLIB OpenSSL::Crypto)
# The byte-order helpers of the device library (header only).
target_include_directories(birdwriter PRIVATE ${PROJECT_SOURCE_DIR}/common)

add_executable(bird-writer ${CMAKE_CURRENT_SOURCE_DIR}/bird/bird_writer_main.cpp)
target_link_libraries(bird-writer PRIVATE birdwriter)
