# Shows that CheckLayout.cmake catches each kind of crossing, and passes the
# includes that are allowed: it runs the check over a small scratch tree.
# Usage: cmake -DWORK_DIR=<scratch> -P CheckLayoutSelfTest.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT WORK_DIR)
  message(FATAL_ERROR "layout self-test: WORK_DIR is not set")
endif()
file(REMOVE_RECURSE ${WORK_DIR})

function(scratch_file path)
  string(JOIN "\n" text ${ARGN})
  file(WRITE ${WORK_DIR}/${path} "${text}\n")
endfunction()

function(run_check out_result out_output)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK_DIR} -P
                          ${CMAKE_CURRENT_LIST_DIR}/CheckLayout.cmake
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

# Headers of every folder the rules name, and includes that are allowed.
scratch_file(app/update/Flow.h "#pragma once")
scratch_file(app/cli/Front.h "#pragma once")
scratch_file(cpp/Model.h "#pragma once")
scratch_file(unix/platform.h "#pragma once")
scratch_file(app/base/Shared.h "#pragma once")
scratch_file(app/files/Store.h "#include \"Shared.h\"" "#include <string>")
scratch_file(app/update/Flow.cpp "#include \"Flow.h\"" "#include \"Model.h\""
             "#include \"Store.h\"")
scratch_file(common/core.cpp "#include <string.h>" "#include \"core.h\"")
scratch_file(common/core.h "#include <stdint.h>")
scratch_file(broker/aServe.h "#include \"core.h\"")
scratch_file(broker/aServe.cpp "#include \"aServe.h\"" "#include <czmq.h>")

run_check(result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "layout self-test: a clean tree failed the check:\n${output}")
endif()

# One crossing of each kind.
scratch_file(app/files/Bad.cpp "#include \"Flow.h\"")
scratch_file(app/server/Bad.h "#  include \"Front.h\"")
scratch_file(app/bootrom/Bad.cpp "#include \"Model.h\"")
scratch_file(app/update/Bad.cpp "#include \"platform.h\"")
scratch_file(cpp/Bad.cpp "#include \"platform.h\"")
scratch_file(common/bad_platform.cpp "#include \"platform.h\"")
scratch_file(common/bad_socket.cpp "#include <sys/socket.h>" "#include <netinet/in.h>"
             "#include <arpa/inet.h>" "#include <ifaddrs.h>" "#include <net/if.h>"
             "#include <netdb.h>" "#include <dirent.h>" "#include <termios.h>")
scratch_file(broker/bad_socket.cpp "#include <netinet/in.h>" "#include \"platform.h\"")
scratch_file(common/bad_broker.cpp "#include \"aServe.h\"" "#include <zmq.h>")
scratch_file(unix/bad_broker.cpp "#include <czmq.h>")
scratch_file(cpp/bad_broker.cpp "#include \"aServe.h\"")

run_check(result output)
set(expected
    "app/files/Bad.cpp includes Flow.h"
    "app/server/Bad.h includes Front.h"
    "app/bootrom/Bad.cpp includes Model.h"
    "app/update/Bad.cpp includes platform.h"
    "cpp/Bad.cpp includes platform.h"
    "common/bad_platform.cpp includes platform.h"
    "common/bad_socket.cpp includes sys/socket.h"
    "common/bad_socket.cpp includes netinet/in.h"
    "common/bad_socket.cpp includes arpa/inet.h"
    "common/bad_socket.cpp includes ifaddrs.h"
    "common/bad_socket.cpp includes net/if.h"
    "common/bad_socket.cpp includes netdb.h"
    "common/bad_socket.cpp includes dirent.h"
    "common/bad_socket.cpp includes termios.h"
    "broker/bad_socket.cpp includes netinet/in.h"
    "broker/bad_socket.cpp includes platform.h"
    "common/bad_broker.cpp includes aServe.h"
    "common/bad_broker.cpp includes zmq.h"
    "unix/bad_broker.cpp includes czmq.h"
    "cpp/bad_broker.cpp includes aServe.h"
    "20 include(s) cross a boundary")
if(result EQUAL 0)
  message(FATAL_ERROR "layout self-test: the crossings passed the check:\n${output}")
endif()
foreach(line ${expected})
  string(FIND "${output}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "layout self-test: not reported: ${line}\n${output}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
message("layout self-test: every crossing reported, allowed includes passed")
