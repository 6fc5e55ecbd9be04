# Run by CPack after it built the packages (CPACK_POST_BUILD_SCRIPTS). The
# library package gets the ldconfig trigger of its control data instead of
# the postinst and postrm that CPack writes to call ldconfig itself; it and
# its development package are marked "Multi-Arch: same", for which this
# CPack has no setting.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${package} NAME)
  if(NOT name MATCHES "^libvorlestan([0-9]+|-dev)_")
    continue()
  endif()
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/fixup-package)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  if(name MATCHES "^libvorlestan[0-9]+_")
    file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  endif()
  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "\nMaintainer:" "\nMulti-Arch: same\nMaintainer:" control "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -b ${tree} ${package}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
