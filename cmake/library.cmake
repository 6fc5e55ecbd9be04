# libvorlestan: the device library (the core and object layers) as one
# shared library for other programs, built from the same objects as the
# static archives vorlestan_core and vorlestan_api.
#
# The objects are compiled with hidden visibility, so the shared library
# exports only what the public headers mark with VORLESTAN_API (aExport.h).
# Updater and the tools load the shared library: whatever of the device
# library they call must be declared in a header of the list below. The
# static archives stay for the tests, which reach behind that surface.
#
# Its own version, apart from the tool's. The SONAME's number changes only
# when a symbol of abi/libvorlestan.symbols goes away or changes meaning;
# new symbols raise the minor version.
set(VORLESTAN_VERSION 1.0.0)
set(VORLESTAN_SOVERSION 1)

# The headers a user of the library includes, installed flat into
# include/vorlestan/. One line per header; none of them may need a header
# that is not in this list (the package check compiles each alone).
set(VORLESTAN_PUBLIC_HEADERS
  src/common/aExport.h
  src/common/aDefs.h
  src/common/aError.h
  src/common/aPacket.h
  src/common/aUEI.h
  src/common/aVersion.h
  src/common/discover.h
  src/common/aLinkTypes.h
  src/common/aLink.h
  src/common/aStream.h
  src/common/packetfifo.h
  src/common/aPacketDebug.h
  src/common/aLogger.h
  src/common/aDebugging.h
  src/common/aDirectory.h
  src/platform/unix_file.h
  src/platform/unix_mutex.h
  src/platform/unix_thread.h
  src/platform/unix_time.h
  src/platform/unix_discovery.h
  src/transport/aStream_CobsEncoding.h
  src/transport/aStreamsocket.h
  src/transport/aStream_ZeroMQClient.h
  src/transport/cobs.h
  src/transport/crc8.h
  src/transport/unix_streamserial.h
  src/transport/unix_streamusb.h
  src/sharing/aServer.h
  src/api/aFluxConfig.h
  src/api/Link.h
  src/api/Module.h
  src/api/Entity.h
  src/api/autoGen_SystemClass_CPP.h
  src/api/autoGen_I2CClass_CPP.h
)

foreach(layer vorlestan_core vorlestan_api)
  set_target_properties(${layer} PROPERTIES
    POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
endforeach()

add_library(vorlestan SHARED $<TARGET_OBJECTS:vorlestan_core> $<TARGET_OBJECTS:vorlestan_api>)
add_library(Vorlestan::vorlestan ALIAS vorlestan)
set_target_properties(vorlestan PROPERTIES
  VERSION ${VORLESTAN_VERSION} SOVERSION ${VORLESTAN_SOVERSION} EXPORT_NAME vorlestan)
target_include_directories(vorlestan PUBLIC
  "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/src/common;${CMAKE_SOURCE_DIR}/src/platform;${CMAKE_SOURCE_DIR}/src/transport;${CMAKE_SOURCE_DIR}/src/sharing;${CMAKE_SOURCE_DIR}/src/api>"
  "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vorlestan>")
target_compile_features(vorlestan PUBLIC cxx_std_17)
target_link_libraries(vorlestan PRIVATE Threads::Threads PkgConfig::LIBUSB PkgConfig::ZMQ PkgConfig::CZMQ)
if(NOT UPDATER_SANITIZE AND NOT UPDATER_FUZZ)
  # Every symbol the library needs comes from a library it names.
  target_link_options(vorlestan PRIVATE -Wl,--no-undefined)
endif()

# What the application layers link: the shared library for a program marked
# with vorlestan_use_shared, the static archives for everything else (the
# tests and benchmarks, which use the library's internals too). Decided per
# final program, so one program never holds both copies.
set(vorlestan_shared_wanted "$<BOOL:$<TARGET_PROPERTY:VORLESTAN_SHARED>>")
add_library(vorlestan_link INTERFACE)
target_link_libraries(vorlestan_link INTERFACE
  "$<$<NOT:${vorlestan_shared_wanted}>:vorlestan_api>"
  "$<$<NOT:${vorlestan_shared_wanted}>:vorlestan_core>"
  "$<${vorlestan_shared_wanted}:vorlestan>")
function(vorlestan_use_shared target)
  set_target_properties(${target} PROPERTIES VORLESTAN_SHARED ON)
endfunction()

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

# pkg-config: the prefix is found from the .pc file's own place, so an
# unpacked or relocated tree works as well as /usr.
file(RELATIVE_PATH VORLESTAN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_SOURCE_DIR}/cmake/vorlestan.pc.in ${CMAKE_BINARY_DIR}/vorlestan.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vorlestan.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libvorlestan-dev/examples COMPONENT dev)

# The API reference (make docs): Doxygen over the public headers, warnings
# as errors. Not part of the default build.
find_program(DOXYGEN_PROGRAM doxygen)
if(DOXYGEN_PROGRAM)
  list(TRANSFORM VORLESTAN_PUBLIC_HEADERS PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE doc_inputs)
  list(JOIN doc_inputs " " VORLESTAN_DOC_INPUT)
  configure_file(${CMAKE_SOURCE_DIR}/docs/Doxyfile.in ${CMAKE_BINARY_DIR}/Doxyfile @ONLY)
  add_custom_target(docs COMMAND ${DOXYGEN_PROGRAM} ${CMAKE_BINARY_DIR}/Doxyfile
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM)
endif()
