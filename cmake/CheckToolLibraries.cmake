# Fails when the tool loads a shared library it must not: ZeroMQ and CZMQ
# belong to the broker, which neither of the tool's programs links (the
# tool always connects directly); libcurl and what it brings belong to the
# program that runs the commands that reach the update server, never to the
# tool that starts for every command. Prints both programs' shared
# libraries as ldd lists them.
# Usage: cmake -DPROGRAM=<updater> -DONLINE_PROGRAM=<updater-online> -P CheckToolLibraries.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT PROGRAM OR NOT ONLINE_PROGRAM)
  message(FATAL_ERROR "tool libraries: PROGRAM and ONLINE_PROGRAM must be set")
endif()

# Fails when `program` loads a library whose name matches `forbidden`.
function(check_libraries program forbidden)
  execute_process(COMMAND ldd ${program} RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "tool libraries: ldd ${program} failed:\n${output}")
  endif()
  string(REGEX MATCHALL "[^\n\t ]+\\.so[^\n\t ]*" names "${output}")
  list(FILTER names EXCLUDE REGEX "^/")
  list(LENGTH names count)
  get_filename_component(shown ${program} NAME)
  message("${shown} libraries (${count}): ${names}")
  set(found ${names})
  list(FILTER found INCLUDE REGEX "${forbidden}")
  if(found)
    message(FATAL_ERROR "tool libraries: ${program} loads ${found}")
  endif()
endfunction()

check_libraries(${PROGRAM} "^lib((c)?zmq|curl)\\.so")
check_libraries(${ONLINE_PROGRAM} "^lib(c)?zmq\\.so")
