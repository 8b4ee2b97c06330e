# quorv_subsystem(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
# One static library per subsystem directory: every .cc below the directory except tests, test support and
# benchmarks. DEPS are the subsystems it builds on; scripts/check-layering.sh reads them from these calls.
#
# Test support (every .cc below a testing/ directory) forms <name>_testing, a library of its own that links <name>
# and GoogleTest: the subsystem's tests link it, and the tests of a subsystem above link it by naming it in their
# TEST_DEPS. A subsystem whose test support is headers only gets an interface library of that name.
#
# Tests (*_test.cc) of the subsystem form one GoogleTest executable, <name>_test, registered with ctest.
function(quorv_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_srcs)
  set(test_srcs)
  set(test_support)
  foreach(f ${srcs})
    if(f MATCHES "_test\\.cc$")
      list(APPEND test_srcs ${f})
    elseif(f MATCHES "/testing/")
      list(APPEND test_support ${f})
    else()
      list(APPEND lib_srcs ${f})
    endif()
  endforeach()
  add_library(${name} STATIC ${lib_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} quorv_deps)
  if(NOT QUORV_BUILD_TESTS)
    return()
  endif()
  if(test_support)
    add_library(${name}_testing STATIC ${test_support})
    target_link_libraries(${name}_testing PUBLIC ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock)
    # Fixtures are found from the source tree's root, whatever paths the compiler was given.
    target_compile_definitions(${name}_testing PUBLIC QUORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  else()
    add_library(${name}_testing INTERFACE)
    target_link_libraries(${name}_testing INTERFACE ${name} ${ARG_TEST_DEPS})
    target_compile_definitions(${name}_testing INTERFACE QUORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endif()
  if(test_srcs)
    add_executable(${name}_test ${test_srcs})
    target_link_libraries(${name}_test PRIVATE ${name}_testing GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
