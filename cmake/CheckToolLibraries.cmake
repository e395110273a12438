# Fails when the tool loads a shared library it must not: ZeroMQ and CZMQ
# belong to the broker, which the tool does not link (it always connects
# directly). Prints the tool's shared libraries as ldd lists them.
# Usage: cmake -DPROGRAM=<updater> -P CheckToolLibraries.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT PROGRAM)
  message(FATAL_ERROR "tool libraries: PROGRAM is not set")
endif()
execute_process(COMMAND ldd ${PROGRAM} RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "tool libraries: ldd ${PROGRAM} failed:\n${output}")
endif()
string(REGEX MATCHALL "[^\n\t ]+\\.so[^\n\t ]*" names "${output}")
list(FILTER names EXCLUDE REGEX "^/")
list(LENGTH names count)
message("tool libraries (${count}): ${names}")
set(forbidden ${names})
list(FILTER forbidden INCLUDE REGEX "^lib(c)?zmq\\.so")
if(forbidden)
  message(FATAL_ERROR "tool libraries: ${PROGRAM} loads ${forbidden}")
endif()
