# The simulated module: library tessaroidsim (device model and transports)
# and the program tessaroid-sim.
file(GLOB TESSAROIDSIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/module/Sim*.cpp)
add_library(tessaroidsim STATIC ${TESSAROIDSIM_SOURCES})
target_include_directories(tessaroidsim PUBLIC ${CMAKE_CURRENT_LIST_DIR}/module)
target_link_libraries(tessaroidsim PUBLIC tessaroid birdwriter Threads::Threads)

add_executable(tessaroid-sim ${CMAKE_CURRENT_LIST_DIR}/module/tessaroid_sim_main.cpp)
target_link_libraries(tessaroid-sim PRIVATE tessaroidsim)
add_dependencies(tessaroid-sim bootrom-sim)
