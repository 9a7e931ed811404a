# The Windows build (cmake/x86_64-w64-mingw32.cmake): ormavel_base, ormavel_platform,
# ormavel_core, ormavel-daemon and their tests, which run under Wine. The desktop
# program still needs libraries that exist here only for Linux.
#
# The host's header-only pieces are reached through folders that hold nothing else,
# so no other Linux header can shadow one of mingw's.
set(ormavel_host_headers ${CMAKE_BINARY_DIR}/host-headers)
foreach(pair fmt:fmt icu:unicode boost:boost tomlplusplus:toml++ date:date nlohmann:nlohmann)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 folder)
  list(GET pair 1 tree)
  file(MAKE_DIRECTORY ${ormavel_host_headers}/${folder})
  file(CREATE_LINK /usr/include/${tree} ${ormavel_host_headers}/${folder}/${tree} SYMBOLIC)
endforeach()

add_library(ormavel_fmt_header_only INTERFACE)
target_include_directories(ormavel_fmt_header_only SYSTEM INTERFACE ${ormavel_host_headers}/fmt)
target_compile_definitions(ormavel_fmt_header_only INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS ormavel_fmt_header_only)

# ICU's UTF-8 macros only (unicode/utf8.h), no ICU library.
add_library(ormavel_icu_headers INTERFACE)
target_include_directories(ormavel_icu_headers SYSTEM INTERFACE ${ormavel_host_headers}/icu)

# Beast and Asio header-only, on Winsock.
add_library(ormavel_boost_headers INTERFACE)
target_include_directories(ormavel_boost_headers SYSTEM INTERFACE ${ormavel_host_headers}/boost)
target_compile_definitions(ormavel_boost_headers INTERFACE BOOST_ALL_NO_LIB=1)
target_link_libraries(ormavel_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS ormavel_boost_headers)

add_library(ormavel_nlohmann_json INTERFACE)
target_include_directories(ormavel_nlohmann_json SYSTEM INTERFACE ${ormavel_host_headers}/nlohmann)
add_library(nlohmann_json::nlohmann_json ALIAS ormavel_nlohmann_json)

add_library(ormavel_tomlplusplus INTERFACE)
target_include_directories(ormavel_tomlplusplus SYSTEM INTERFACE ${ormavel_host_headers}/tomlplusplus)
target_compile_definitions(ormavel_tomlplusplus INTERFACE TOML_HEADER_ONLY=1)
add_library(PkgConfig::TOMLPP ALIAS ormavel_tomlplusplus)

include(${CMAKE_CURRENT_LIST_DIR}/OrmavelWindowsZstd.cmake)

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
add_subdirectory(daemon)
