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
  if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR NOT CMAKE_BUILD_TYPE)
    add_compile_options(-O1)
  endif()
endif()

find_program(NORLA_CCACHE ccache)
if(NORLA_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${NORLA_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${NORLA_CCACHE})
endif()

set(NORLA_NETNS_RUN ${CMAKE_SOURCE_DIR}/scripts/netns-run)
set(NORLA_DISPLAY_RUN ${CMAKE_SOURCE_DIR}/scripts/display-run)

# norla_test(NAME SOURCES ... LIBS ... [NETNS] [DISPLAY])
# NETNS runs the test inside a private network namespace with only loopback;
# DISPLAY runs it on a private X display with a window manager (labelled
# "display").
function(norla_test name)
  cmake_parse_arguments(T "NETNS;DISPLAY" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(cmd $<TARGET_FILE:${name}>)
  if(T_DISPLAY)
    set(cmd ${NORLA_DISPLAY_RUN} ${cmd})
  endif()
  if(T_NETNS)
    set(cmd ${NORLA_NETNS_RUN} ${cmd})
  endif()
  add_test(NAME ${name} COMMAND ${cmd})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(T_DISPLAY)
    set_tests_properties(${name} PROPERTIES LABELS display)
  endif()
endfunction()

# norla_fuzz(NAME SOURCES ... LIBS ... [SECONDS n])
# Built only with NORLA_FUZZ; the test runs the fuzzer for a short bounded time.
function(norla_fuzz name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT NORLA_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -max_len=65536
                   -print_final_stats=0)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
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
endfunction()
