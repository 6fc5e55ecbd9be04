# The Debian packages: `make package` (cpack -G DEB in the build directory)
# writes them to BUILD/packages, one per install component:
#   updater  -> vorlestan-updater          Updater, its manual page, completion, udev rule
#   lib      -> libvorlestan2              the shared device library (libvorlestan.so.2)
#   dev      -> libvorlestan-dev           headers, .so link, pkg-config and CMake files, examples,
#                                          the API reference (make docs) in html/
#   doubles  -> vorlestan-updater-doubles  the simulated device, server and boot ROMs, birdtool
# Runtime dependencies come from the libraries each package's programs link,
# through dpkg-shlibdeps, so they follow whatever the build links; the
# dependencies between these packages are declared below. Each package
# carries the copyright file and the changelog; the library package has a
# symbols file (abi/libvorlestan.symbols) and an ldconfig trigger.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlestan-updater)
set(CPACK_PACKAGE_VENDOR Quenmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vorlestan Updater maintainers <updater@quenmark.invalid>")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debug information stays in the build tree; the packages carry stripped files.
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL updater lib dev doubles)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE vorlestan-updater)
# CPack gives a library package a postinst and postrm that call ldconfig,
# which the trigger in its control data does instead, and has no setting for
# Multi-Arch: the script after the build takes those out and marks the
# library and its development package "Multi-Arch: same".
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/debian/fixup-lib-package.cmake)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME vorlestan-updater)
set(CPACK_COMPONENT_UPDATER_DESCRIPTION "firmware update tool for Vorlestan USB hubs and test modules
Updater finds Vorlestan devices on USB, TCP/IP and behind routing devices,
fetches firmware builds from the update server into a local store and
installs them into the devices. The package holds Updater, its manual
page, bash completion and the udev rule that gives users access to the
devices.")
set(CPACK_DEBIAN_UPDATER_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/postinst)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libvorlestan${VORLESTAN_SOVERSION})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/cmake/debian/triggers ${CMAKE_BINARY_DIR}/debian/symbols)
# A shlibs file, so that programs built against the library depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_LIB_DESCRIPTION "device library for Vorlestan USB hubs and test modules
The library finds Vorlestan devices on USB and TCP/IP, opens links to them
over USB, TCP/IP or a serial line, and talks to them as modules with
entities, streams and store slots; a link can be shared with other
programs through a local server.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvorlestan-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_DEV_DESCRIPTION "device library for Vorlestan devices - development files
Headers, the link for the linker, pkg-config (vorlestan) and CMake
(find_package(Vorlestan)) files of libvorlestan, three example programs
(C++ and C) and the API reference in HTML.")

set(CPACK_DEBIAN_DOUBLES_PACKAGE_NAME vorlestan-updater-doubles)
set(CPACK_COMPONENT_DOUBLES_DESCRIPTION "stand-ins for Vorlestan devices, the update server and boot ROMs
The simulated device (vorlestan-sim, also on an emulated USB bus), a
stand-in update server (update-server), the LPC and i.MX boot-ROM doubles
(lpc-rom, sdp-rom) and the BIRD file maker (birdtool), with their manual
pages, for trying Updater and the library without hardware.")

# The symbols file under the name dpkg-deb wants, and the copyright file and
# the changelog (compressed as Debian ships it) in each package's doc directory.
configure_file(${CMAKE_SOURCE_DIR}/abi/libvorlestan.symbols ${CMAKE_BINARY_DIR}/debian/symbols COPYONLY)
set(debian_changelog ${CMAKE_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${debian_changelog} DEPENDS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog
  COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${CMAKE_SOURCE_DIR}/cmake/debian/changelog ${debian_changelog}
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${debian_changelog})
foreach(component updater lib dev doubles)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${debian_changelog}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

include(CPack)
