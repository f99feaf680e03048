# Project-wide helpers: warnings, sanitizers, library and test declarations.

set(KW_WARNINGS -Wall -Wextra -Wpedantic)
if(KW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# kw_add_units(<folder> <depth> [EXCLUDE names...]): add every sub-folder (down to <depth> levels) that has a
# CMakeLists.txt. Folders named `tests` belong to the unit around them and are not units of their own.
# KW_UNITS (a regular expression, empty for all) limits the build to matching unit folders, e.g.
# -DKW_UNITS='^lib/(base|backup)' while working on one corner of a tree where other units are half-written.
set(KW_UNITS "" CACHE STRING "Regular expression of the unit folders to build (empty: all)")
function(kw_add_units base depth)
  cmake_parse_arguments(A "" "" "EXCLUDE" ${ARGN})
  file(GLOB kids LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/${base} ${PROJECT_SOURCE_DIR}/${base}/*)
  list(SORT kids)
  foreach(k IN LISTS kids)
    set(full ${PROJECT_SOURCE_DIR}/${base}/${k})
    if(NOT IS_DIRECTORY ${full} OR k IN_LIST A_EXCLUDE OR k STREQUAL "tests")
      continue()
    endif()
    if(EXISTS ${full}/CMakeLists.txt AND (KW_UNITS STREQUAL "" OR "${base}/${k}" MATCHES "${KW_UNITS}"))
      add_subdirectory(${full} ${PROJECT_BINARY_DIR}/${base}/${k})
    endif()
    if(depth GREATER 1)
      math(EXPR d "${depth} - 1")
      kw_add_units(${base}/${k} ${d})
    endif()
  endforeach()
endfunction()

# kw_library(NAME <target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Static library with the include roots lib/ and the project root, warnings on.
function(kw_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR})
  target_compile_options(${A_NAME} PRIVATE ${KW_WARNINGS})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# Peer state and the tests' scratch folders live outside the checkout, below one root per build tree that every
# account may pass through (0711): servers that drop to their own accounts and unprivileged test children must
# reach them even when the checkout lies in a folder only root can enter. tests/peers/run-peer and
# kw_test_support::scratch make the root and refuse one that is not ours.
string(SHA256 kw_tree_hash "${PROJECT_BINARY_DIR}")
string(SUBSTRING "${kw_tree_hash}" 0 12 kw_tree_hash)
set(KW_TEST_ROOT "/tmp/kw-tests-${kw_tree_hash}" CACHE PATH "Root of peer state and test scratch folders")
set(KW_PEER_DIR "${KW_TEST_ROOT}/peers")
set(KW_TEST_ENV "KW_PEER_DIR=${KW_PEER_DIR};KW_SCRATCH_DIR=${KW_TEST_ROOT}/scratch;KW_SOURCE_DIR=${PROJECT_SOURCE_DIR};KW_BUILD_DIR=${PROJECT_BINARY_DIR};LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp:print_suppressions=0")

# kw_test(NAME <exe> LABEL unit|peer|gui SOURCES ... [DEPS ...] [PEERS name ...] [LOCK name] [TIMEOUT s])
# One GoogleTest executable; every test case becomes a CTest test, discovered when ctest runs.
# PEERS names peer fixtures from tests/peers: the peer is started once before the first test that needs it.
# LOCK runs the executable's cases one at a time (with any other test holding the same lock): for cases that read
# back state a shared peer keeps for everyone, such as a keyring's items or a mock's recorded calls.
function(kw_test)
  cmake_parse_arguments(A "" "NAME;LABEL;TIMEOUT;LOCK" "SOURCES;DEPS;PEERS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR})
  target_compile_options(${A_NAME} PRIVATE ${KW_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} kw_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  set(fixtures "")
  foreach(p IN LISTS A_PEERS)
    list(APPEND fixtures peer_${p})
  endforeach()
  set(props LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
      ENVIRONMENT "${KW_TEST_ENV}")
  if(fixtures)
    list(APPEND props FIXTURES_REQUIRED "${fixtures}")
  endif()
  gtest_discover_tests(${A_NAME} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${A_NAME}." DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
  # gtest_discover_tests (CMake 3.25) flattens list-valued properties: only the first environment variable and
  # the first fixture would survive. Set both lists again once ctest knows the discovered tests.
  set(relist ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_lists.cmake)
  set(env "${KW_TEST_ENV}")
  set(relist_props "ENVIRONMENT [==[${env}]==]")
  if(fixtures)
    string(APPEND relist_props " FIXTURES_REQUIRED [==[${fixtures}]==]")
  endif()
  if(A_LOCK)
    string(APPEND relist_props " RESOURCE_LOCK ${A_LOCK}")
  endif()
  file(WRITE ${relist} "foreach(t IN LISTS ${A_NAME}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES ${relist_props})\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${relist})
endfunction()
