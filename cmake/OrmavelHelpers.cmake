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

# Removes from the list `var` the sources and tests of the other operating
# system's backends (`*_windows.cpp` on Linux, `*_linux.cpp` on Windows).
macro(ormavel_this_os_only var)
  if(WIN32)
    list(FILTER ${var} EXCLUDE REGEX "_linux(_test)?\\.cpp$")
  else()
    list(FILTER ${var} EXCLUDE REGEX "_windows(_test)?\\.cpp$")
  endif()
endmacro()

# Collects the sources of a library folder: every .cpp below src/, without the
# other platform's backends and without program entry points.
function(ormavel_sources out dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  ormavel_this_os_only(files)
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
  ormavel_this_os_only(files)
  # `${name}_without`: test files (by stem) this build leaves out.
  foreach(stem IN LISTS ${name}_without)
    list(FILTER files EXCLUDE REGEX "/${stem}\\.cpp$")
  endforeach()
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
  if(WIN32)
    # One Wine prefix for the whole program: a fresh prefix per case would cost seconds each.
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-under-wine $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
