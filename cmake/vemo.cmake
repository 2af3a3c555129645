# Helpers that keep each folder's CMakeLists.txt to a few lines.
#
#   vemo_library(core DEPS fmt::fmt OpenSSL::Crypto)
#     builds every .cpp in the folder (not below it) into the static library
#     vemo_core, with the repository root on the include path.
#
#   vemo_tests(core DEPS vemo_core)
#     builds every .cpp in the folder (the tests and their helpers) into the
#     test program core_tests and registers each test case with CTest (suites
#     named *Generator with the label "generator", see below); SOURCES a.cpp
#     b.cpp builds those files instead.
#
#   vemo_bench(json DEPS vemo_core)   (in bench/<folder>/)
#     builds <name>_bench.cpp into the benchmark program bench_<name>.

# The layers of internal/, lowest first. A library may link (and include)
# only libraries of lower layers; folders in one layer do not see each other.
# vemo_library refuses a link that is not below, and the build refuses an
# #include "internal/<x>/..." of a library that is not linked (directly or
# through another library), so an upward include fails to build.
set(VEMO_LAYERS
  "core"
  "platform net appmanifest payloadformat docx"
  "httpclient httpserver persist"
  "config store llm installer demo"
  "setup sources"
  "retrieval indexer"
  "learning"
  "agent"
  "server"
  "launcher"
  CACHE INTERNAL "")

# The layer number of a folder of internal/, or -1 when it is not listed.
function(vemo_layer_of name out)
  set(_i 0)
  foreach(_layer ${VEMO_LAYERS})
    string(REPLACE " " ";" _members "${_layer}")
    if(name IN_LIST _members)
      set(${out} ${_i} PARENT_SCOPE)
      return()
    endif()
    math(EXPR _i "${_i} + 1")
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

function(vemo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(SORT _srcs)
  add_library(vemo_${name} STATIC ${_srcs} ${ARG_SOURCES})
  target_include_directories(vemo_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(vemo_${name} PUBLIC ${ARG_DEPS} Threads::Threads)

  vemo_layer_of(${name} _own)
  if(_own EQUAL -1)
    message(FATAL_ERROR "internal/${name} is not in VEMO_LAYERS (cmake/vemo.cmake): give it a layer")
  endif()
  set(_links "")
  foreach(_dep ${ARG_DEPS})
    if(_dep MATCHES "^vemo_(.+)$")
      set(_lib ${CMAKE_MATCH_1})
      vemo_layer_of(${_lib} _theirs)
      if(_theirs EQUAL -1 OR NOT _theirs LESS _own)
        message(FATAL_ERROR "internal/${name} links vemo_${_lib}, which is not in a lower layer (cmake/vemo.cmake)")
      endif()
      list(APPEND _links ${_lib})
    endif()
  endforeach()
  file(GLOB _hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set_property(GLOBAL APPEND PROPERTY VEMO_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY VEMO_LINKS_${name} "${_links}")
  set_property(GLOBAL PROPERTY VEMO_FILES_${name} "${_srcs};${_hdrs}")
endfunction()

# After every library is declared: one build step per library that checks
# its includes against what it links, directly or through its links. Each
# library's objects wait for the check, so an upward include stops the build.
function(vemo_check_layers)
  get_property(_libs GLOBAL PROPERTY VEMO_LIBRARIES)
  foreach(_name ${_libs})
    set(_closure "")
    get_property(_todo GLOBAL PROPERTY VEMO_LINKS_${_name})
    while(_todo)
      list(POP_FRONT _todo _lib)
      if(NOT _lib IN_LIST _closure)
        list(APPEND _closure ${_lib})
        get_property(_more GLOBAL PROPERTY VEMO_LINKS_${_lib})
        list(APPEND _todo ${_more})
      endif()
    endwhile()
    get_property(_files GLOBAL PROPERTY VEMO_FILES_${_name})
    set(_stamp ${CMAKE_BINARY_DIR}/layers/${_name}.stamp)
    string(REPLACE ";" "\\;" _closure_arg "${_closure}")
    string(REPLACE ";" "\\;" _files_arg "${_files}")
    add_custom_command(OUTPUT ${_stamp}
      COMMAND ${CMAKE_COMMAND} -DLIB=${_name} -DALLOWED=${_closure_arg} -DSTAMP=${_stamp}
              -DFILES=${_files_arg} -P ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake
      DEPENDS ${_files} ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake
      COMMENT "Checking the includes of internal/${_name}" VERBATIM)
    add_custom_target(vemo_${_name}_layers DEPENDS ${_stamp})
    add_dependencies(vemo_${_name} vemo_${_name}_layers)
  endforeach()
endfunction()

# In a Release build the test files are optimised less than the product
# (VEMO_TEST_OPTIMIZE, CMakeLists.txt): most of a test unit's compile time is
# optimisation, and the code under test is in the libraries, which keep the
# Release flags.
function(vemo_test_compile_options target)
  if(VEMO_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:${VEMO_TEST_OPTIMIZE}>)
  endif()
endfunction()

function(vemo_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(_srcs ${ARG_SOURCES})
  else()
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(SORT _srcs)
  endif()
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name}_tests ${_srcs})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name}_tests PRIVATE
    VEMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VEMO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Test files of one program are compiled up to 16 at a time in one unit:
  # they share most of their headers and template instantiations, which
  # dominate their compile time (16 files a unit take about a third less
  # processor time than 8; the largest unit needs about 1.4 GB of memory).
  if(VEMO_UNITY_TESTS)
    set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VEMO_UNITY_BATCH})
  endif()
  vemo_test_compile_options(${name}_tests)
  # Test suites named *Generator (TEST(UnicodeTablesGenerator, ...)) rerun a
  # table generator from tools/ and compare its output with the committed
  # source. Their result does not depend on the build type, so they carry the
  # CTest label "generator": CI (scripts/test, one Release build) runs them
  # once with everything else; other builds (Debug, VEMO_SANITIZE) can leave
  # them out with `ctest -LE generator`, and `ctest -L generator` runs only them.
  # Suites named *Helper (TEST(KillHelper, ...)) are the bodies of helper
  # processes that other tests start with --gtest_filter; they are not
  # registered with CTest.
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_FILTER "-*Generator.*:*Helper.*" PROPERTIES TIMEOUT 300)
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_FILTER "*Generator.*" PROPERTIES TIMEOUT 300 LABELS generator)
endfunction()

# Benchmark programs are not part of `all`: the target `benches` builds them
# (scripts/test builds it while the tests run).
function(vemo_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(bench_${name} EXCLUDE_FROM_ALL ${CMAKE_CURRENT_SOURCE_DIR}/${name}_bench.cpp)
  add_dependencies(benches bench_${name})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# The source commit the programs report (the launcher log's banner, the
# install stamp): the first 12 hex digits of HEAD, read once at configure
# time and written into one generated .cpp, or "" when git cannot tell (an
# empty commit is an invalid one). Both programs compile the same file, so
# they always carry the same value. Sets out to the file's path.
function(vemo_app_commit_source out)
  set(_file ${CMAKE_BINARY_DIR}/generated/app_commit.cpp)
  set(_commit "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --verify HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _head
      RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_rc EQUAL 0 AND _head MATCHES "^[0-9a-f]+$")
      string(SUBSTRING "${_head}" 0 12 _commit)
    endif()
  endif()
  set(VEMO_APP_COMMIT "${_commit}")
  file(CONFIGURE OUTPUT ${_file} CONTENT
"// Generated by cmake/vemo.cmake at configure time; not edited by hand.
#include <string_view>

namespace vemo::buildinfo {
extern const std::string_view appCommit;
const std::string_view appCommit = \"\${VEMO_APP_COMMIT}\";
}  // namespace vemo::buildinfo
")
  set(${out} ${_file} PARENT_SCOPE)
endfunction()
