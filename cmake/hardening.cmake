# The distribution's hardening flags (dpkg-buildflags: fortified sources,
# stack protector, format checks, read-only relocations bound at start), for
# every program and library the packages carry. Sanitizer and fuzz builds,
# which are not packaged and build without optimisation, go without. The
# flags come without dpkg's -g, -O2 and file-prefix maps, which the build
# type and the build tree decide.
option(UPDATER_HARDENING "Build with the distribution's hardening flags (dpkg-buildflags)" ON)
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(UPDATER_HARDENING AND DPKG_BUILDFLAGS AND NOT UPDATER_SANITIZE AND NOT UPDATER_FUZZ)
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+bindnow
      ${DPKG_BUILDFLAGS} --get ${kind} OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^(-g|-O[0-9s]?|-ffile-prefix-map=.*|-fdebug-prefix-map=.*)$")
    set(hardening_${kind} ${flags})
  endforeach()
  add_compile_options(${hardening_CPPFLAGS}
    "$<$<COMPILE_LANGUAGE:C>:${hardening_CFLAGS}>" "$<$<COMPILE_LANGUAGE:CXX>:${hardening_CXXFLAGS}>")
  add_link_options(${hardening_LDFLAGS})
endif()
