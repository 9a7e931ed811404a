# Shared build rules for every Ormavel target.

function(ormavel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ORMAVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(ORMAVEL_DEBUG_CHECKS)
    target_compile_definitions(${target} PUBLIC ORMAVEL_DEBUG_CHECKS=1)
  endif()
endfunction()

# Collects the sources of a library folder: every .cpp below src/, without the
# other platforms' backends (`*_windows.cpp`) and without program entry points.
function(ormavel_sources out dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  list(FILTER files EXCLUDE REGEX "_windows\\.cpp$")
  list(FILTER files EXCLUDE REGEX "/main\\.cpp$")
  if(NOT files)
    # A library target needs a source; a folder without any gets an empty one.
    set(files ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# One GoogleTest program per library, built from every .cpp in <lib>/tests/.
function(ormavel_test_program name dir)
  if(NOT ORMAVEL_BUILD_TESTS)
    return()
  endif()
  file(GLOB files CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  if(NOT files)
    return()
  endif()
  add_executable(${name} ${files})
  ormavel_warnings(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ORMAVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ORMAVEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
