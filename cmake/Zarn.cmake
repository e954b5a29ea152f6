# One library target per folder, built from the folder's sources by naming convention:
#   X.cpp          library source
#   X_test.cpp     GoogleTest source, all of a folder's tests form one test program
#   X_bench.cpp    Google Benchmark source, all of a folder's benchmarks form one program
#   X_fuzz.cpp     libFuzzer target (built only with ZARN_FUZZ, under clang)
#   X_testing.cpp  test support compiled once (codecs of test-only types), linked into the test
#                  programs and fuzz targets of this folder and of every later folder
#   X_fuzzing.cpp  support of the fuzz targets alone, compiled once into the same library, in
#                  the fuzz build only (where nothing else would use it)
#   X_prog.cpp     a small program of its own (test peers, stand-ins), named X
#   X_main.cpp     a deliverable program's main, named after the folder's NAME argument
# g++ collects its garbage when its heap has doubled since the last collection. The largest
# units of the sanitizer build peak at about 0.85 GiB of compiler memory that way, within the
# 1 GiB budget; collecting sooner (once the heap has grown by half) kept them near 0.7 GiB, for
# 4-9% more compile time, and is no longer needed.
if(ZARN_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Unoptimised, g++ emits every std::move, std::forward and std::addressof as a function of
  # its own and calls it; folded as the casts they are, the codec's template-heavy units emit
  # about a tenth less code. The optimised build folds them already.
  add_compile_options(-ffold-simple-inlines)
  # Each memory access is checked by a call into the sanitizer's runtime instead of a check
  # written out in place: the same checks, in about 5% less code for the back end to generate.
  # The unoptimised tests were measured no slower for it.
  add_compile_options(--param=asan-instrumentation-with-call-threshold=0)
endif()

# A folder's test sources can share one precompiled header: GoogleTest and the folder's
# test-support header (zarn_library's TEST_HEADER, relative to the project root) are parsed once
# per test program instead of once in every test source, 1-4 s of compiler time each. It pays
# only where many test sources include a heavy header (codec, VORL, script); elsewhere the header
# unit costs more than it saves, so folders without a TEST_HEADER compile as before. A test
# source that must see its includes in an order of its own (a macro defined before a header, a
# system header first) sets the source property SKIP_PRECOMPILE_HEADERS in its folder. ccache caches these
# compiles only when it is told to accept precompiled headers, so a ccache launcher of the test
# programs is run with that setting.
option(ZARN_TEST_PCH "Test programs use a precompiled header" ON)
function(zarn_test_pch target)
  if(NOT ZARN_TEST_PCH OR NOT ARGN)
    return()
  endif()
  set(_headers <gtest/gtest.h>)
  foreach(h IN LISTS ARGN)
    list(APPEND _headers ${PROJECT_SOURCE_DIR}/${h})
  endforeach()
  target_precompile_headers(${target} PRIVATE ${_headers})
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endfunction()

# Small units of a folder can compile as one group: the group's headers are parsed and the
# templates its units share instantiated once instead of once per unit. A group is named by the
# folder (zarn_unity_group(target GROUP name sources...)); sources in no group compile alone.
# zarn_unity_group(target JOINS name sources...), with no GROUP of their own, puts sources in a
# group of the optimised build only.
# Changing one source recompiles its whole group. ZARN_UNITY=OFF compiles every source alone.
# A group can name another group of its target that it JOINS in the optimised build (not under
# the sanitizers): there the back end takes most of a unit's time, and each template that the
# two groups instantiate alike is optimised and emitted once instead of twice. Joined in pairs,
# the codec and plan groups compile in about four fifths of the time they take apart, the
# largest pair at 0.85 GiB of compiler memory. A pair that would pass the 1 GiB budget is left
# apart. Unoptimised, under the sanitizers, most pairs gain 0-5% and several pass the budget, so
# there the groups compile apart; groups that share most of their code are one group in both.
# The fuzz build compiles every source alone too: clang, instrumenting for coverage, gains
# little from a group (the fuzz targets and what they link: 1304 s of compile CPU in 123 units
# grouped, 1381 s in 173 alone, the same wall time on 15 cores), and its groups were its
# largest units (38.6 s, against 30.8 s for the largest source alone).
option(ZARN_UNITY "Folders compile their grouped sources as one unit per group" ON)
function(zarn_unity_group target)
  cmake_parse_arguments(Z "" "GROUP;JOINS" "" ${ARGN})
  if(NOT ZARN_UNITY OR ZARN_FUZZ OR NOT TARGET ${target})
    return()
  endif()
  set(_group ${Z_GROUP})
  if(Z_JOINS AND NOT ZARN_SANITIZE)
    set(_group ${Z_JOINS})
  endif()
  if(NOT _group)  # sources that only join a group compile alone where they do not
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set_source_files_properties(${Z_UNPARSED_ARGUMENTS} PROPERTIES UNITY_GROUP ${target}_${_group})
endfunction()

function(zarn_library target)
  cmake_parse_arguments(Z "" "PROGRAM;TEST_HEADER" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_src "")
  set(_tests "")
  set(_benches "")
  set(_fuzz "")
  set(_progs "")
  set(_mains "")
  set(_testing "")
  foreach(f IN LISTS _all)
    if(f MATCHES "_testing\\.cpp$")
      list(APPEND _testing ${f})
    elseif(f MATCHES "_fuzzing\\.cpp$")
      if(ZARN_FUZZ)
        list(APPEND _testing ${f})
      endif()
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND _benches ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND _fuzz ${f})
    elseif(f MATCHES "_prog\\.cpp$")
      list(APPEND _progs ${f})
    elseif(f MATCHES "_main\\.cpp$")
      list(APPEND _mains ${f})
    else()
      list(APPEND _src ${f})
    endif()
  endforeach()

  if(_src)
    add_library(${target} STATIC ${_src})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${Z_DEPS} ${ZARN_CRYPTO} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${Z_DEPS} ${ZARN_CRYPTO} Threads::Threads)
  endif()

  if(_testing)
    add_library(${target}_testing STATIC ${_testing})
    target_link_libraries(${target}_testing PUBLIC ${target} GTest::gtest)
    set_property(GLOBAL APPEND PROPERTY ZARN_TESTING_LIBRARIES ${target}_testing)
  endif()
  get_property(_testing_libs GLOBAL PROPERTY ZARN_TESTING_LIBRARIES)

  foreach(p IN LISTS _progs)
    get_filename_component(_name ${p} NAME_WE)
    string(REGEX REPLACE "_prog$" "" _name ${_name})
    add_executable(${_name} ${p})
    target_link_libraries(${_name} PRIVATE ${target})
  endforeach()

  if(_mains AND Z_PROGRAM)
    add_executable(${Z_PROGRAM} ${_mains})
    target_link_libraries(${Z_PROGRAM} PRIVATE ${target})
  endif()

  if(_tests AND NOT ZARN_FUZZ)
    add_executable(${target}_tests ${_tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${Z_TEST_DEPS} ${_testing_libs} GTest::gtest GTest::gmock GTest::gtest_main)
    # Test programs find the folder's helper programs and fixtures through these.
    target_compile_definitions(${target}_tests PRIVATE
      ZARN_BINARY_DIR="${PROJECT_BINARY_DIR}" ZARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    foreach(p IN LISTS _progs)
      get_filename_component(_name ${p} NAME_WE)
      string(REGEX REPLACE "_prog$" "" _name ${_name})
      add_dependencies(${target}_tests ${_name})
    endforeach()
    zarn_test_pch(${target}_tests ${Z_TEST_HEADER})
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "ZARN_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()

  if(_benches AND benchmark_FOUND AND NOT ZARN_FUZZ AND NOT ZARN_SANITIZE)
    add_executable(${target}_bench ${_benches})
    target_link_libraries(${target}_bench PRIVATE ${target} benchmark::benchmark benchmark::benchmark_main)
  endif()

  if(_fuzz AND ZARN_FUZZ)
    foreach(f IN LISTS _fuzz)
      get_filename_component(_name ${f} NAME_WE)
      add_executable(${_name} ${f})
      target_compile_options(${_name} PRIVATE -fsanitize=fuzzer)
      target_link_options(${_name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${_name} PRIVATE ${target} ${_testing_libs})
      set_property(GLOBAL APPEND PROPERTY ZARN_FUZZ_TARGETS ${_name})
    endforeach()
  endif()
endfunction()

# Links libcbor into a benchmark program, as the peer its codec benchmarks compare with, and
# defines ZARN_HAVE_LIBCBOR there; a machine without libcbor builds the benchmark without it.
function(zarn_bench_libcbor target)
  if(NOT TARGET ${target})
    return()
  endif()
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(LIBCBOR QUIET IMPORTED_TARGET libcbor)
  endif()
  if(LIBCBOR_FOUND)
    target_link_libraries(${target} PRIVATE PkgConfig::LIBCBOR)
    target_compile_definitions(${target} PRIVATE ZARN_HAVE_LIBCBOR=1)
  endif()
endfunction()

# Makes mimalloc the allocator of a program: it replaces malloc, free and operator new for the
# whole process. Linked with --no-as-needed because the program calls none of its functions by
# name. The heap starts in ordinary pages and goes on in huge pages once it has grown
# (exe/HeapRegion.cpp, compiled into the program itself so that its start-up code is always
# linked): in huge pages a process saves page faults but holds more memory at its peak, as a
# huge page is resident whole once any of it is touched, which is a large share of a small
# heap only. Under the sanitizers the program keeps their allocator.
function(zarn_fast_allocator target)
  if(TARGET ${target} AND NOT ZARN_SANITIZE AND NOT ZARN_FUZZ)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/exe/HeapRegion.cpp ${PROJECT_SOURCE_DIR}/exe/SmallBlocks.cpp)
    target_compile_definitions(${target} PRIVATE ZARN_HEAP_REGION=1)
    target_link_libraries(${target} PRIVATE zarn_codec -Wl,--push-state,--no-as-needed mimalloc -Wl,--pop-state)
  endif()
endfunction()
