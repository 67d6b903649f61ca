# Shared compile settings and helpers for components, tests, fuzzers and benchmarks.

add_compile_options(-Wall -Wextra)
if(NORLA_WERROR)
  add_compile_options(-Werror)
endif()
if(NORLA_SANITIZE)
  # clang 14 cannot emit coroutine frames under -fsanitize=function ("Cannot
  # represent a difference across sections"); every other check stays on.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=function -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=function)
  # No optimisation: clang's -O1 under the sanitizers compiles the
  # template-heavy sources (asio, beast, coroutines) two to three and a half
  # times slower, and the test build is compiled far more than it runs.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR NOT CMAKE_BUILD_TYPE)
    add_compile_options(-O0)
  endif()
endif()

# The sanitizer build is the test build: line tables are all its reports
# need (a fifth less compile time, a third of the object size).
if(NORLA_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CMAKE_C_FLAGS_DEBUG "-gline-tables-only")
  set(CMAKE_CXX_FLAGS_DEBUG "-gline-tables-only")
endif()

# The sanitizer build's executables link every component statically, up to
# three hundred megabytes each: position-dependent code, dropping unreferenced
# sections and compressing the line tables cut the build folder by a third.
if(NORLA_SANITIZE)
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie -Wl,--gc-sections -Wl,--compress-debug-sections=zlib")
endif()

# Thin archives: a component's library names its objects instead of holding
# a second copy of them.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# lld links the large test executables about five times faster than ld.bfd.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  find_program(NORLA_LLD NAMES ld.lld-${CMAKE_CXX_COMPILER_VERSION_MAJOR} ld.lld-14 ld.lld)
  if(NORLA_LLD)
    add_link_options(--ld-path=${NORLA_LLD})
  endif()
endif()

find_program(NORLA_CCACHE ccache)
if(NORLA_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${NORLA_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${NORLA_CCACHE})
endif()

set(NORLA_NETNS_RUN ${CMAKE_SOURCE_DIR}/scripts/netns-run)
set(NORLA_DISPLAY_RUN ${CMAKE_SOURCE_DIR}/scripts/display-run)

# norla_test(NAME SOURCES ... LIBS ... [NETNS] [DISPLAY] [SERIAL] [EACH filter...])
# NETNS runs the test inside a private network namespace with only loopback;
# DISPLAY runs it on a private X display with a window manager (labelled
# "display"). EACH runs the binary once per gtest filter (NAME.1, NAME.2, …),
# each run on its own display and namespace, for tests that must not share
# an X clipboard, mounts or a namespace with the ones before them. SERIAL
# runs the test with nothing beside it, for whole-program tests whose time
# limits a loaded machine would break.
function(norla_test name)
  cmake_parse_arguments(T "NETNS;DISPLAY;SERIAL" "" "SOURCES;LIBS;EACH" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(cmd $<TARGET_FILE:${name}>)
  if(T_DISPLAY)
    set(cmd ${NORLA_DISPLAY_RUN} ${cmd})
  endif()
  if(T_NETNS)
    set(cmd ${NORLA_NETNS_RUN} ${cmd})
  endif()
  set(tests "")
  if(T_EACH)
    set(index 0)
    foreach(filter IN LISTS T_EACH)
      math(EXPR index "${index} + 1")
      add_test(NAME ${name}.${index} COMMAND ${cmd} --gtest_filter=${filter})
      list(APPEND tests ${name}.${index})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${cmd})
    set(tests ${name})
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT 600)
  if(T_DISPLAY)
    set_tests_properties(${tests} PROPERTIES LABELS display)
  endif()
  if(T_SERIAL)
    set_tests_properties(${tests} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# norla_fuzz(NAME SOURCES ... LIBS ... [SECONDS n] [FLAGS libFuzzer flags...])
# Built only with NORLA_FUZZ; the test runs the fuzzer for a short bounded
# time from the seeds in fuzz/corpus/NAME/ beside the CMakeLists.txt, with
# fuzz/NAME.dict when there is one (see _norla_fuzz_test). FLAGS go to the
# run: -entropic=0 for a target whose runs each reach tens of thousands of
# features, where the entropic schedule's bookkeeping costs most of a run.
function(norla_fuzz name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS;FLAGS" ${ARGN})
  if(NOT NORLA_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  _norla_fuzz_executable(${name} SOURCES ${F_SOURCES} LIBS ${F_LIBS})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${seeds})
    message(WARNING "fuzz target ${name} has no seed corpus in ${seeds}")
    set(seeds "")
  endif()
  set(dict ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.dict)
  if(NOT EXISTS ${dict})
    set(dict "")
  endif()
  _norla_fuzz_test(${name} ${name} ${F_SECONDS} "${seeds}" "${dict}" "" ${F_FLAGS})
endfunction()

function(_norla_fuzz_executable name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY NORLA_FUZZ_TARGETS ${name})
endfunction()

# One bounded fuzzer run as a test (scripts/fuzz-run). New inputs and
# artifacts go to a directory under the build tree that is emptied first,
# never to the seeds. EXPECT is empty for an ordinary run, which must end
# without a fault and add to the corpus; "clean" for a run that must only end
# without a fault; otherwise a text of the fault report the run must end with.
function(_norla_fuzz_test test target seconds seeds dict expect)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/fuzz/${test})
  add_test(NAME ${test}
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz-run $<TARGET_FILE:${target}> ${work} "${seeds}" "${dict}"
                   "${expect}" -max_total_time=${seconds} -rss_limit_mb=2048 -max_len=65536 ${ARGN})
  set_tests_properties(${test} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()

# With NORLA_FUZZ every library a fuzz target links, directly or through
# other libraries, carries libFuzzer's coverage counters and comparison hooks,
# so that the fuzzer is steered by the code under test and not only by its
# harness. Ordinary executables link such libraries unchanged: the link flag
# adds only the sanitizer runtime that defines the hooks. A library may opt
# out with the target property NORLA_FUZZ_NO_COVERAGE; NORLA_FUZZ_HARNESS_ONLY
# builds the targets with counters in their harnesses only, to compare.
option(NORLA_FUZZ_HARNESS_ONLY "Fuzz targets without coverage inside the libraries (for comparison)" OFF)
if(NORLA_FUZZ)
  add_link_options(-fsanitize=fuzzer-no-link)
  if(NOT NORLA_FUZZ_HARNESS_ONLY)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _norla_fuzz_instrument_libraries)
  endif()
endif()

function(_norla_fuzz_instrument_libraries)
  get_property(queue GLOBAL PROPERTY NORLA_FUZZ_TARGETS)
  set(seen "")
  set(instrumented 0)
  while(queue)
    list(POP_FRONT queue item)
    # Link items may be wrapped ($<LINK_ONLY:x>) or be flags and plain files.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(NOT TARGET "${item}")
      continue()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${item} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${item} LINK_LIBRARIES)
      get_target_property(opt_out ${item} NORLA_FUZZ_NO_COVERAGE)
      if(type MATCHES "^(STATIC|OBJECT|SHARED)_LIBRARY$" AND NOT opt_out)
        target_compile_options(${item} PRIVATE -fsanitize=fuzzer-no-link)
        math(EXPR instrumented "${instrumented} + 1")
      endif()
    endif()
    if(deps)
      list(APPEND queue ${deps})
    endif()
  endwhile()
  message(STATUS "Fuzz coverage: ${instrumented} libraries instrumented")
endfunction()

# norla_bench(NAME SOURCES ... LIBS ... [NETNS] [DISPLAY])
# scripts/bench runs benchmarks in an optimised build; the test build only
# checks that each one runs. DISPLAY ones run on a private X display (listed
# in bench/display.txt for scripts/bench).
function(norla_bench name)
  cmake_parse_arguments(B "NETNS;DISPLAY" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set(cmd $<TARGET_FILE:${name}> --benchmark_min_time=0.001)
  if(B_DISPLAY)
    set(cmd ${NORLA_DISPLAY_RUN} ${cmd})
  endif()
  if(B_NETNS)
    set(cmd ${NORLA_NETNS_RUN} ${cmd})
  endif()
  add_test(NAME ${name}_runs COMMAND ${cmd})
  set_tests_properties(${name}_runs PROPERTIES TIMEOUT 300 LABELS bench)
  if(B_DISPLAY)
    set_tests_properties(${name}_runs PROPERTIES LABELS "bench;display")
  endif()
endfunction()
