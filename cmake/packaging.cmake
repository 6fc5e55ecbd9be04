# The Debian package of the tool: `make package` (cpack -G DEB in the build
# directory) writes it to BUILD/packages. Its runtime dependencies come from
# the libraries the installed programs link, through dpkg-shlibdeps, so they
# follow whatever the build links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlestan-updater)
set(CPACK_PACKAGE_VENDOR Quenmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware update tool for Vorlestan USB hubs and test modules")
set(CPACK_PACKAGE_DESCRIPTION
    "Updater finds Vorlestan devices on USB, TCP/IP and behind routing devices,\n\
fetches firmware builds from the update server into a local store and\n\
installs them into the devices. The package also holds the simulated\n\
device (vorlestan-sim), a stand-in update server (update-server) and the\n\
BIRD file maker (birdtool), their manual pages, bash completion for\n\
Updater and the udev rule that gives users access to the devices.")
set(CPACK_PACKAGE_CONTACT "Vorlestan Updater maintainers <updater@quenmark.invalid>")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debug information stays in the build tree; the package carries stripped programs.
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
