# The Windows build (cmake/x86_64-w64-mingw32.cmake): ormavel_base, ormavel_platform
# and their tests, which run under Wine. The rest of the project needs libraries
# that exist here only for Linux.
#
# The host's header-only pieces are reached through folders that hold nothing else,
# so no other Linux header can shadow one of mingw's.
set(ormavel_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${ormavel_host_headers}/fmt ${ormavel_host_headers}/icu)
file(CREATE_LINK /usr/include/fmt ${ormavel_host_headers}/fmt/fmt SYMBOLIC)
file(CREATE_LINK /usr/include/unicode ${ormavel_host_headers}/icu/unicode SYMBOLIC)

add_library(ormavel_fmt_header_only INTERFACE)
target_include_directories(ormavel_fmt_header_only SYSTEM INTERFACE ${ormavel_host_headers}/fmt)
target_compile_definitions(ormavel_fmt_header_only INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS ormavel_fmt_header_only)

# ICU's UTF-8 macros only (unicode/utf8.h), no ICU library.
add_library(ormavel_icu_headers INTERFACE)
target_include_directories(ormavel_icu_headers SYSTEM INTERFACE ${ormavel_host_headers}/icu)

# Windows 10 and later; the W functions; no min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# Test programs carry their runtime (libstdc++, winpthread) so Wine needs no DLL beside them.
add_link_options(-static)

if(ORMAVEL_BUILD_TESTS)
  enable_testing()
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gmock gtest_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()

add_subdirectory(core)
add_subdirectory(platform)
