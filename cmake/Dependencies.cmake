# Libraries from Debian packages (installed by scripts/setup).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
# SHA-256 of stored builds (libcrypto's EVP interface; curl's TLS brings it).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

# updater_pkg_target(NAME MODULE [REQUIRED]): the pkg-config module as the
# imported target PkgConfig::NAME. pkg_check_modules' own targets place an
# "-isystem DIR" that pkg-config reports (libzmq's mit-krb5) differently on
# the first configure and on later ones, which changes every compile command
# and rebuilds the tree; here every include directory, whatever flag it came
# as, is one sorted list, so a second configure changes nothing.
function(updater_pkg_target name module)
  cmake_parse_arguments(P "REQUIRED" "" "" ${ARGN})
  if(P_REQUIRED)
    pkg_check_modules(${name} REQUIRED ${module})
  else()
    pkg_check_modules(${name} QUIET ${module})
  endif()
  if(NOT ${name}_FOUND OR TARGET PkgConfig::${name})
    return()
  endif()
  set(dirs ${${name}_INCLUDE_DIRS})
  set(options "")
  set(flags ${${name}_CFLAGS_OTHER})
  while(flags)
    list(POP_FRONT flags flag)
    if(flag STREQUAL "-isystem" OR flag STREQUAL "-I")
      list(POP_FRONT flags dir)
      list(APPEND dirs ${dir})
    elseif(flag MATCHES "^-(isystem|I)(.+)$")
      list(APPEND dirs ${CMAKE_MATCH_2})
    else()
      list(APPEND options ${flag})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES dirs)
  list(SORT dirs)
  add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${dirs}"
    INTERFACE_COMPILE_OPTIONS "${options}"
    INTERFACE_LINK_LIBRARIES "${${name}_LINK_LIBRARIES}"
    INTERFACE_LINK_OPTIONS "${${name}_LDFLAGS_OTHER}")
endfunction()

updater_pkg_target(LIBUSB libusb-1.0 REQUIRED)
updater_pkg_target(HIDAPI hidapi-hidraw REQUIRED)
updater_pkg_target(ZMQ libzmq REQUIRED)
updater_pkg_target(CZMQ libczmq REQUIRED)

set(TESSAROID_EXTRA_LIBS PkgConfig::LIBUSB)
set(UPDATER_EXTRA_LIBS ZLIB::ZLIB CURL::libcurl PkgConfig::HIDAPI OpenSSL::Crypto)

# The emulated USB bus of the simulators and tests (optional): the library
# (PkgConfig::UMOCKDEV) and the wrapper that preloads it. Without both the
# emulated-USB simulators and tests are left out.
if(UPDATER_BUILD_TESTS)
  updater_pkg_target(UMOCKDEV umockdev-1.0)
  find_program(UMOCKDEV_WRAPPER umockdev-wrapper)
  if(TARGET PkgConfig::UMOCKDEV AND UMOCKDEV_WRAPPER)
    set(UPDATER_HAVE_UMOCKDEV ON)
  else()
    set(UPDATER_HAVE_UMOCKDEV OFF)
  endif()
endif()
