# Third-party libraries, all from Debian's archive.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
endif()

# BLAKE3: the official C implementation with its x86-64 assembly, as shipped inside Debian's Rust crate package.
file(GLOB kw_blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT kw_blake3_dirs)
list(POP_BACK kw_blake3_dirs KW_BLAKE3_DIR)
if(NOT EXISTS "${KW_BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev: scripts/setup)")
endif()
add_library(kw_blake3_c STATIC
  ${KW_BLAKE3_DIR}/blake3.c ${KW_BLAKE3_DIR}/blake3_dispatch.c ${KW_BLAKE3_DIR}/blake3_portable.c
  ${KW_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${KW_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${KW_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${KW_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(kw_blake3_c SYSTEM PUBLIC ${KW_BLAKE3_DIR})
# The hasher is always optimised: a debug build must not make every test hash at a crawl.
target_compile_options(kw_blake3_c PRIVATE -O3)
set_source_files_properties(${KW_BLAKE3_DIR}/blake3.c ${KW_BLAKE3_DIR}/blake3_dispatch.c
  ${KW_BLAKE3_DIR}/blake3_portable.c PROPERTIES COMPILE_OPTIONS "-fno-sanitize=all")
