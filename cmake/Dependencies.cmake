# Every library comes from Debian's packages (scripts/setup installs them); for Windows they
# are cross-built from Debian's sources by scripts/windows, zlib aside, which Debian ships
# built for MinGW.
find_package(PkgConfig REQUIRED)
if(WIN32 AND DEFINED VELTRANE_MINGW_TRIPLE)
  set(ENV{PKG_CONFIG_LIBDIR} "$ENV{PKG_CONFIG_LIBDIR}:/usr/${VELTRANE_MINGW_TRIPLE}/lib/pkgconfig")
endif()
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(nlohmann_json 3.10 REQUIRED)
if(NOT WIN32)
  # Windows has SHA-256 (CNG) and TLS (Schannel, through libcurl) of its own.
  find_package(OpenSSL REQUIRED)
endif()
find_package(CURL REQUIRED)
if(WIN32)
  # ICU built statically for MinGW names its libraries sicuuc, sicuin and sicudt; the data
  # library is linked explicitly after the code.
  find_library(ICU_UC_LIBRARY_RELEASE NAMES sicuuc icuuc)
  find_library(ICU_I18N_LIBRARY_RELEASE NAMES sicuin icuin icui18n)
  find_library(ICU_DATA_LIBRARY_RELEASE NAMES sicudt icudt)
  find_package(ICU REQUIRED COMPONENTS uc i18n data)
else()
  find_package(ICU REQUIRED COMPONENTS uc i18n)
endif()
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Threads REQUIRED)
find_package(xsimd QUIET)
find_package(CLI11 QUIET)
if(WIN32)
  # The libraries are linked statically (see cmake/mingw-w64-posix.cmake): ICU's and PCRE2's
  # headers must not ask for DLL imports (libzip's and libcurl's configuration says so itself).
  # 64-bit file offsets in the C runtime, as on Linux.
  add_compile_definitions(U_STATIC_IMPLEMENTATION PCRE2_STATIC _FILE_OFFSET_BITS=64
                          NOMINMAX _WIN32_WINNT=0x0A00)
  # The hot loops' AVX clones keep 32- and 64-byte vectors on the stack, which 64-bit Windows
  # aligns to 16 bytes only, and GCC cannot realign it there: the assembler writes every
  # aligned vector move as an unaligned one, which is as fast on aligned data.
  add_compile_options(-Wa,-muse-unaligned-vector-move)
endif()
if(NOT WIN32)
  # Sound output off Windows: the desktop's PulseAudio (or PipeWire's PulseAudio) server.
  pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
endif()
if(VELTRANE_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
endif()
if(VELTRANE_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VELTRANE_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Strict, reproducible floating point for everything we build: several rounding
# examples sit exactly on a tie, which a fused multiply-add would move.
function(brimvale_strict_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -ffp-contract=off -fno-fast-math)
endfunction()

# One static library per module, `brimvale_<name>`, linking the modules below it. The
# dependency lists are the one-way data flow: a module can only reach what it names.
# External libraries are named by their imported targets (PkgConfig::SNDFILE, ...).
function(brimvale_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;LIBS" ${ARGN})
  set(target brimvale_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_features(${target} PUBLIC cxx_std_20)
  brimvale_strict_target(${target})
  foreach(dependency IN LISTS ARG_DEPENDS)
    target_link_libraries(${target} PUBLIC brimvale_${dependency})
  endforeach()
  if(ARG_LIBS)
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  endif()
  target_link_libraries(brimvale_core INTERFACE ${target})
endfunction()
