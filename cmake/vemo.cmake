# Helpers that keep each folder's CMakeLists.txt to a few lines.
#
#   vemo_library(core DEPS fmt::fmt OpenSSL::Crypto)
#     builds every .cpp in the folder (not below it) into the static library
#     vemo_core, with the repository root on the include path.
#
#   vemo_tests(core DEPS vemo_core)
#     builds every *_test.cpp in the folder into the test program core_tests
#     and registers each test case with CTest.
#
#   vemo_bench(json DEPS vemo_core)   (in bench/<folder>/)
#     builds <name>_bench.cpp into the benchmark program bench_<name>.

function(vemo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(SORT _srcs)
  add_library(vemo_${name} STATIC ${_srcs} ${ARG_SOURCES})
  target_include_directories(vemo_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(vemo_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

function(vemo_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(SORT _srcs)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name}_tests ${_srcs})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name}_tests PRIVATE
    VEMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VEMO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

function(vemo_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(bench_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}_bench.cpp)
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
