# libvorlestan: the device library (the core and object layers) as one
# shared library for other programs, built from the same objects as the
# static archives vorlestan_core and vorlestan_api.
#
# The objects are compiled with hidden visibility, and a version script
# keeps the dynamic symbol table to the names of the public headers below:
# their procedural calls (C linkage), the classes of Quenmark::Vorlestan and
# the classes' type data. Copies of standard library templates and the
# classes' private helpers stay inside. Updater, the doubles and the tests
# link the static archives, which reach behind that surface.
#
# The library's own version is the one of its headers (aVersion.h:
# VORLESTAN_VERSION_MAJOR/MINOR/PATCH); the SONAME's number is the major one,
# raised on purpose whenever abidiff against abi/libvorlestan.abi reports a
# change that breaks programs built against the last release.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/common/aVersion.h version_lines
  REGEX "^#define VORLESTAN_VERSION_(MAJOR|MINOR|PATCH) [0-9]+$")
foreach(line ${version_lines})
  string(REGEX REPLACE "^#define VORLESTAN_VERSION_([A-Z]+) ([0-9]+)$" "\\1;\\2" pair "${line}")
  list(GET pair 0 part)
  list(GET pair 1 number)
  set(VORLESTAN_VERSION_${part} ${number})
endforeach()
set(VORLESTAN_VERSION ${VORLESTAN_VERSION_MAJOR}.${VORLESTAN_VERSION_MINOR}.${VORLESTAN_VERSION_PATCH})
set(VORLESTAN_SOVERSION ${VORLESTAN_VERSION_MAJOR})

# The headers a program includes, installed into include/vorlestan/. One
# line per header; none of them may need a header that is not in this list
# (the package check compiles each alone, the C ones also as C11).
set(VORLESTAN_PUBLIC_C_HEADERS
  src/common/aExport.h
  src/common/aError.h
  src/common/aDefs.h
  src/common/aPacket.h
  src/common/aUEI.h
  src/common/aVersion.h
  src/common/discover.h
  src/common/aStream.h
  src/common/aLinkTypes.h
  src/common/aLink.h
  src/sharing/aServer.h
)
set(VORLESTAN_PUBLIC_CXX_HEADERS
  src/api/aFluxConfig.h
  src/api/Link.h
  src/api/Module.h
  src/api/Entity.h
  src/api/autoGen_SystemClass_CPP.h
  src/api/autoGen_I2CClass_CPP.h
)
set(VORLESTAN_PUBLIC_HEADERS ${VORLESTAN_PUBLIC_C_HEADERS} ${VORLESTAN_PUBLIC_CXX_HEADERS} src/api/vorlestan.h)

foreach(layer vorlestan_core vorlestan_api)
  set_target_properties(${layer} PROPERTIES
    POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endforeach()

add_library(vorlestan SHARED $<TARGET_OBJECTS:vorlestan_core> $<TARGET_OBJECTS:vorlestan_api>)
add_library(Vorlestan::vorlestan ALIAS vorlestan)
set_target_properties(vorlestan PROPERTIES
  VERSION ${VORLESTAN_VERSION} SOVERSION ${VORLESTAN_SOVERSION} EXPORT_NAME vorlestan
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/libvorlestan.map)
target_include_directories(vorlestan PUBLIC
  "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/src/common;${CMAKE_SOURCE_DIR}/src/sharing;${CMAKE_SOURCE_DIR}/src/api>"
  "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR};${CMAKE_INSTALL_INCLUDEDIR}/vorlestan>")
target_compile_features(vorlestan PUBLIC cxx_std_17)
target_link_libraries(vorlestan PRIVATE Threads::Threads PkgConfig::LIBUSB PkgConfig::ZMQ PkgConfig::CZMQ)
target_link_options(vorlestan PRIVATE "-Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/libvorlestan.map")
if(NOT UPDATER_SANITIZE AND NOT UPDATER_FUZZ)
  # Every symbol the library needs comes from a library it names.
  target_link_options(vorlestan PRIVATE -Wl,--no-undefined)
endif()

# What the application layers and the tools link: the static archives, so
# that they may use the library's internals too and one program never holds
# two copies of the link table.
add_library(vorlestan_link INTERFACE)
target_link_libraries(vorlestan_link INTERFACE vorlestan_api vorlestan_core)

include(CMakePackageConfigHelpers)
set(VORLESTAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vorlestan)
install(TARGETS vorlestan EXPORT VorlestanTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
install(FILES ${VORLESTAN_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorlestan COMPONENT dev)
install(EXPORT VorlestanTargets NAMESPACE Vorlestan:: DESTINATION ${VORLESTAN_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/VorlestanConfig.cmake.in
  ${CMAKE_BINARY_DIR}/VorlestanConfig.cmake INSTALL_DESTINATION ${VORLESTAN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VorlestanConfigVersion.cmake
  VERSION ${VORLESTAN_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VorlestanConfig.cmake ${CMAKE_BINARY_DIR}/VorlestanConfigVersion.cmake
  DESTINATION ${VORLESTAN_CMAKE_DIR} COMPONENT dev)

# pkg-config: plain paths below the prefix the files are installed under,
# which is known only when they are (/usr for the packages, any prefix for
# cmake --install), so the prefix line is filled in then.
set(VORLESTAN_PC_PREFIX "@VORLESTAN_PC_PREFIX@")
configure_file(${CMAKE_SOURCE_DIR}/cmake/vorlestan.pc.in ${CMAKE_BINARY_DIR}/vorlestan.pc.in @ONLY)
install(CODE "set(VORLESTAN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_BINARY_DIR}/vorlestan.pc.in\" \"${CMAKE_BINARY_DIR}/vorlestan.pc\" @ONLY)"
  COMPONENT dev)
install(FILES ${CMAKE_BINARY_DIR}/vorlestan.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libvorlestan-dev/examples COMPONENT dev)

# The API reference (make docs): Doxygen over the public headers, every
# public member documented, warnings as errors. Not part of the default
# build; `make package` builds it for libvorlestan-dev when Doxygen is there.
find_program(DOXYGEN_PROGRAM doxygen)
if(DOXYGEN_PROGRAM)
  list(TRANSFORM VORLESTAN_PUBLIC_HEADERS PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE doc_inputs)
  list(JOIN doc_inputs " " VORLESTAN_DOC_INPUT)
  configure_file(${CMAKE_SOURCE_DIR}/docs/Doxyfile.in ${CMAKE_BINARY_DIR}/Doxyfile @ONLY)
  add_custom_target(docs COMMAND ${DOXYGEN_PROGRAM} ${CMAKE_BINARY_DIR}/Doxyfile
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/docs/html/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libvorlestan-dev/html COMPONENT dev OPTIONAL)
endif()
