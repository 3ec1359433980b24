# Helpers that give every module the same warnings, include root and test wiring.

# Warnings are errors only where asked (the project's own scripts ask); a
# consumer's build never fails on a warning a newer compiler adds.
set(CORVEXA_WARNINGS -Wall -Wextra)
if(CORVEXA_WERROR)
  list(APPEND CORVEXA_WARNINGS -Werror)
endif()
# GCC 12 at -O3 reports a false -Wrestrict on `"literal" + std::string&&`.
# The libraries avoid the idiom and keep the warning an error; in tests and
# benchmarks it is still shown, but not fatal.
set(CORVEXA_TEST_WARNINGS ${CORVEXA_WARNINGS})
if(CORVEXA_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND CORVEXA_TEST_WARNINGS -Wno-error=restrict)
endif()

# Every dependency is named by its target, e.g. corvexa_core::pytext or
# Boost::headers; a bare name would silently become a linker flag.
function(_corvexa_check_deps owner)
  foreach(dep IN LISTS ARGN)
    if(NOT dep MATCHES "::")
      message(FATAL_ERROR "${owner}: DEPS names '${dep}'; name the target, e.g. corvexa_core::${dep}")
    endif()
  endforeach()
endfunction()

# corvexa_library(<short> SOURCES <files...> [DEPS <targets...>])
# Builds the static library corvexa_<short>, known to its users as
# corvexa_core::<short> (in this tree and once installed).
function(corvexa_library short)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  _corvexa_check_deps(${short} ${ARG_DEPS})
  set(target corvexa_${short})
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(corvexa_core::${short} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${short} POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                              $<INSTALL_INTERFACE:include>)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PRIVATE ${CORVEXA_WARNINGS})
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# corvexa_test(<target> SOURCES <files...> [DEPS <targets...>] [DEFINES <definitions...>])
# One GoogleTest program per module; every test case becomes its own ctest entry.
function(corvexa_test target)
  if(NOT CORVEXA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;DEFINES" ${ARGN})
  _corvexa_check_deps(${target} ${ARG_DEPS})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${CORVEXA_TEST_WARNINGS})
  target_compile_definitions(${target} PRIVATE ${ARG_DEFINES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES TIMEOUT 300)
endfunction()

# corvexa_bench(<target> SOURCES <files...> [DEPS <targets...>])
function(corvexa_bench target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  _corvexa_check_deps(${target} ${ARG_DEPS})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${CORVEXA_TEST_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
