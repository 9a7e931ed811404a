# zstd for the Windows build, compiled with the cross-compiler from Debian's own
# source package (scripts/zstd-source), so the codec writes what the Linux build's
# libzstd writes. Source and library stay in the build tree: a warm build reuses them.
include(ExternalProject)

set(ormavel_zstd_dir ${CMAKE_BINARY_DIR}/zstd)
set(ormavel_zstd_library ${ormavel_zstd_dir}/install/lib/libzstd.a)
ExternalProject_Add(ormavel_zstd_build
  PREFIX ${ormavel_zstd_dir}
  DOWNLOAD_COMMAND ${PROJECT_SOURCE_DIR}/scripts/zstd-source ${ormavel_zstd_dir}/debian
  SOURCE_DIR ${ormavel_zstd_dir}/debian/src
  SOURCE_SUBDIR build/cmake
  UPDATE_COMMAND ""
  CMAKE_ARGS
    -G Ninja
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/x86_64-w64-mingw32.cmake
    -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=${ormavel_zstd_dir}/install
    -DCMAKE_INSTALL_LIBDIR=lib
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF
    -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON
    -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF
  BUILD_BYPRODUCTS ${ormavel_zstd_library}
  LOG_DOWNLOAD ON LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)

file(MAKE_DIRECTORY ${ormavel_zstd_dir}/install/include)
add_library(ormavel_zstd STATIC IMPORTED GLOBAL)
set_target_properties(ormavel_zstd PROPERTIES
  IMPORTED_LOCATION ${ormavel_zstd_library}
  INTERFACE_INCLUDE_DIRECTORIES ${ormavel_zstd_dir}/install/include)
add_dependencies(ormavel_zstd ormavel_zstd_build)
add_library(PkgConfig::ZSTD ALIAS ormavel_zstd)
