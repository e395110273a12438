# Checks the include lines that keep the layout's boundaries:
#   - app/files, app/server and app/bootrom include no header of the flows
#     (app/update), the front end (app/cli) or the object model (cpp/);
#   - nothing in app/ or cpp/ includes a header of the platform layer (unix/);
#   - common/ and broker/ include neither a platform header nor a system
#     networking, directory or terminal header;
#   - nothing outside broker/ includes a header of the broker or of ZeroMQ
#     and CZMQ: the rest reaches the broker through aBroker.h only, so that a
#     program that does not link it (the tool) loads neither library.
# Usage: cmake -DSOURCE_DIR=<tree> -P CheckLayout.cmake
# Prints one line per offending include and fails when there is any.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "layout: SOURCE_DIR is not set")
endif()

# The names of the headers in the folders given, relative to SOURCE_DIR.
function(layout_headers out)
  set(names "")
  foreach(folder ${ARGN})
    file(GLOB headers ${SOURCE_DIR}/${folder}/*.h)
    foreach(header ${headers})
      get_filename_component(name ${header} NAME)
      list(APPEND names ${name})
    endforeach()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The sources and headers of the folders given.
function(layout_files out)
  set(files "")
  foreach(folder ${ARGN})
    file(GLOB found ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

set(violations 0)

# Reports every include of the files that names one of the headers, or
# (when PATTERN is given) matches the pattern; `why` ends the report line.
function(layout_forbid why)
  cmake_parse_arguments(F "" "PATTERN" "FILES;HEADERS" ${ARGN})
  set(count ${violations})
  foreach(file ${F_FILES})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]+[>\"]")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1" included
                           "${line}")
      get_filename_component(name ${included} NAME)
      set(bad FALSE)
      if(F_PATTERN AND included MATCHES "${F_PATTERN}")
        set(bad TRUE)
      elseif(line MATCHES "\"" AND name IN_LIST F_HEADERS)
        set(bad TRUE)
      endif()
      if(bad)
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
        message("layout: ${shown} includes ${included}: ${why}")
        math(EXPR count "${count} + 1")
      endif()
    endforeach()
  endforeach()
  set(violations ${count} PARENT_SCOPE)
endfunction()

layout_headers(upper_headers app/update app/cli cpp)
layout_headers(platform_headers unix)
layout_headers(broker_headers broker)
file(GLOB app_folders LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/app/*)
list(FILTER app_folders EXCLUDE REGEX "\\.")

layout_files(lower_files app/files app/server app/bootrom)
layout_forbid("a header of the flows, the front end or the object model"
              FILES ${lower_files} HEADERS ${upper_headers})

layout_files(user_files ${app_folders} cpp)
layout_forbid("a header of the platform layer" FILES ${user_files} HEADERS ${platform_headers})

layout_files(core_files common broker)
layout_forbid("a header of the platform layer" FILES ${core_files} HEADERS ${platform_headers})
layout_forbid("a system networking, directory or terminal header" FILES ${core_files}
              PATTERN "^(sys/socket\\.h|netinet/.*|arpa/.*|ifaddrs\\.h|net/if\\.h|netdb\\.h|dirent\\.h|termios\\.h)$")

layout_files(unbrokered_files common unix cpp ${app_folders})
layout_forbid("a header of the broker (reach it through aBroker.h)" FILES ${unbrokered_files}
              HEADERS ${broker_headers} PATTERN "^c?zmq\\.h$")

if(violations GREATER 0)
  message(FATAL_ERROR "layout: ${violations} include(s) cross a boundary")
endif()
message("layout: no include crosses a boundary")
