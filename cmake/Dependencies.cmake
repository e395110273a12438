# Libraries from Debian packages (installed by scripts/setup).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
pkg_check_modules(CZMQ REQUIRED IMPORTED_TARGET libczmq)

set(TESSAROID_EXTRA_LIBS PkgConfig::LIBUSB PkgConfig::ZMQ PkgConfig::CZMQ)
set(UPDATER_EXTRA_LIBS ZLIB::ZLIB CURL::libcurl PkgConfig::HIDAPI)
