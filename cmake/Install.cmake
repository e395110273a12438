# What `cmake --install` puts in place: the tool, the program it runs for
# the commands that reach the update server, its signing program,
# their man pages, bash completion, udev rules and the (empty) directory of
# the package's trusted keys. Simulators, tests and benchmarks stay in the
# build tree. `cpack -G DEB` packs the same files.
include(GNUInstallDirs)

set(UPDATER_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Directory for udev rules, relative to the prefix unless absolute")

# The man pages and the changelog go compressed, as Debian wants them:
# gzip -n keeps no name or time stamp, so the same source packs the same.
find_program(UPDATER_GZIP gzip REQUIRED)
set(UPDATER_PACKED_DIR ${PROJECT_BINARY_DIR}/dist)
set(UPDATER_PACKED updater.1 tessaroid-sign.1 changelog)
foreach(packed ${UPDATER_PACKED})
  add_custom_command(OUTPUT ${UPDATER_PACKED_DIR}/${packed}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${UPDATER_PACKED_DIR}
    COMMAND sh -c "\"$0\" -9 -n -c \"$1\" > \"$2\"" ${UPDATER_GZIP}
            ${PROJECT_SOURCE_DIR}/dist/${packed} ${UPDATER_PACKED_DIR}/${packed}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/dist/${packed} VERBATIM)
  list(APPEND UPDATER_PACKED_FILES ${UPDATER_PACKED_DIR}/${packed}.gz)
endforeach()
add_custom_target(updater_packed_docs ALL DEPENDS ${UPDATER_PACKED_FILES})

install(TARGETS updater tessaroid-sign RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The program that runs the tool's commands that reach the update server.
install(TARGETS updater-online RUNTIME
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/${UPDATER_LIBEXEC_SUBDIR})
install(FILES ${UPDATER_PACKED_DIR}/updater.1.gz ${UPDATER_PACKED_DIR}/tessaroid-sign.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${UPDATER_PACKED_DIR}/changelog.gz dist/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tessaroid-updater)
# The package's trusted keys go here; the site's own in /etc/tessaroid/keys.
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_DATADIR}/tessaroid/keys)
install(FILES dist/updater.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME updater)
install(FILES dist/70-tessaroid.rules DESTINATION ${UPDATER_UDEV_RULES_DIR})

set(CPACK_PACKAGE_NAME "tessaroid-updater")
set(CPACK_PACKAGE_VENDOR "Quorvane")
set(CPACK_PACKAGE_CONTACT "Quorvane <support@quorvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware update and maintenance tool for Tessaroid USB devices")
# Lines of at most 80 characters: CPack does not wrap them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "updater discovers the Tessaroid hubs, switches and instrument modules\n"
    "attached by USB, reachable over TCP/IP or connected behind a router,\n"
    "lists and downloads the firmware builds of the update server into a\n"
    "local store, checks BIRD firmware files, and writes a build into a\n"
    "running device through its loader. It recovers a device whose firmware\n"
    "no longer runs through the boot ROM of its LPC or i.MX microcontroller.\n"
    "The udev rules give the logged-in user access to the devices, so no root\n"
    "is needed.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev, bash-completion")
include(CPack)
