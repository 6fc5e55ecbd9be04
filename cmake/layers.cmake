# A layer is every non-test source in its folders; new files join it without
# touching the build files.
function(updater_layer name)
  set(srcs)
  foreach(dir ${ARGN})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(FILTER s EXCLUDE REGEX "(_test|/main)\\.cpp$")
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    # A layer not written yet still links as an empty archive.
    set(srcs ${CMAKE_BINARY_DIR}/${name}_empty.cpp)
    if(NOT EXISTS ${srcs})
      file(WRITE ${srcs} "")
    endif()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${ARGN})
endfunction()

# Every test runs inside the private network namespace of scripts/netns-run,
# so that no test, whatever it forgets, can reach beyond this machine: ctest
# starts the target's tests (and their listing) through it.
set(UPDATER_NETNS_RUN ${CMAKE_SOURCE_DIR}/scripts/netns-run)
function(updater_isolate_tests target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${UPDATER_NETNS_RUN})
endfunction()

# One test binary per layer from the *_test.cpp files beside the code.
function(updater_unit_tests name lib)
  set(srcs)
  foreach(dir ${ARGN})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*_test.cpp)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE test_support ${lib} GTest::gtest GTest::gmock GTest::gtest_main util)
  target_compile_definitions(${name} PRIVATE
    UPDATER_BINARY_DIR="${CMAKE_BINARY_DIR}" UPDATER_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  updater_isolate_tests(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS "unit;${name}")
endfunction()
