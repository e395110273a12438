# What `cmake --install` puts in place: the tool and its signing program,
# their man pages, bash completion, udev rules and the (empty) directory of
# the package's trusted keys. Simulators, tests and benchmarks stay in the
# build tree. `cpack -G DEB` packs the same files.
include(GNUInstallDirs)

set(UPDATER_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Directory for udev rules, relative to the prefix unless absolute")

install(TARGETS updater tessaroid-sign RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES dist/updater.1 dist/tessaroid-sign.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The package's trusted keys go here; the site's own in /etc/tessaroid/keys.
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_DATADIR}/tessaroid/keys)
install(FILES dist/updater.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME updater)
install(FILES dist/70-tessaroid.rules DESTINATION ${UPDATER_UDEV_RULES_DIR})

set(CPACK_PACKAGE_NAME "tessaroid-updater")
set(CPACK_PACKAGE_VENDOR "Quorvane")
set(CPACK_PACKAGE_CONTACT "Quorvane <support@quorvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware update and maintenance tool for Tessaroid USB devices")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev, bash-completion")
include(CPack)
