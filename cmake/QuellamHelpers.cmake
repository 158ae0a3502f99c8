# Small helpers so each subsystem's CMakeLists.txt reads as a list of sources,
# tests and dependencies.

# In the host build a .cu file is plain C++ compiled against the device
# stand-in; in the CUDA build nvcc compiles it.
function(quellam_cuda_sources)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "\\.cu$")
      if(QUELLAM_CUDA)
        set_source_files_properties(${src} PROPERTIES LANGUAGE CUDA)
      else()
        set_source_files_properties(${src} PROPERTIES LANGUAGE CXX)
      endif()
    endif()
  endforeach()
endfunction()

# quellam_library(NAME [UNITY] SOURCES ... DEPS ...)
# UNITY compiles the sources in batches of eight files, one compiler run per
# batch, so the Eigen, OpenCV and standard headers they share are parsed once
# per batch instead of once per file: most of a fresh build's time. Only
# libraries whose files declare no clashing file-local names take it; a source
# with its own compile options stays on its own, and so does one marked
# SKIP_UNITY_BUILD_INCLUSION (a clash, or a heavy file better compiled beside
# the batches).
# The CUDA build compiles every file on its own: batches hide a file that
# does not include what it uses and file-local names that clash, so one
# configuration of the test command goes without them. It is the one that
# compiles every file (the fuzz build compiles a few libraries only), and it
# runs no tests, so the slower build is all it costs.
if(QUELLAM_CUDA)
  set(quellam_unity_default OFF)
else()
  set(quellam_unity_default ON)
endif()
option(QUELLAM_UNITY "Compile the larger libraries as unity batches" ${quellam_unity_default})
function(quellam_library name)
  cmake_parse_arguments(ARG "UNITY" "" "SOURCES;DEPS" ${ARGN})
  quellam_cuda_sources(${ARG_SOURCES})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(ARG_UNITY AND QUELLAM_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra>)
endfunction()

# Sanitized tests run several times slower; their time limits grow with them.
if(QUELLAM_SANITIZE)
  set(QUELLAM_TIMEOUT_SCALE 6)
else()
  set(QUELLAM_TIMEOUT_SCALE 1)
endif()

# quellam_test(NAME SOURCES ... DEPS ... [TIMEOUT seconds]
#              [HEAVY filter HEAVY_TIMEOUT seconds]): one GoogleTest executable,
# its cases registered with ctest. Each case is limited to TIMEOUT (60 s by
# default, about 3x the slowest case of a typical test on two cores), scaled in
# the sanitizer build. HEAVY names, as a gtest filter, the cases that are whole
# extraction runs: they get the ctest label "heavy", which the sanitizer run
# leaves out, and their own limit. Tests run in the build folder; fixtures are
# found through QUELLAM_TEST_DATA.
function(quellam_test name)
  if(NOT QUELLAM_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;HEAVY;HEAVY_TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  math(EXPR timeout "${ARG_TIMEOUT} * ${QUELLAM_TIMEOUT_SCALE}")
  quellam_cuda_sources(${ARG_SOURCES})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra>)
  target_compile_definitions(${name} PRIVATE
    QUELLAM_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
    QUELLAM_BINARY="$<TARGET_FILE:quellam>")
  if(ARG_HEAVY)
    math(EXPR heavy_timeout "${ARG_HEAVY_TIMEOUT} * ${QUELLAM_TIMEOUT_SCALE}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 TEST_FILTER "-${ARG_HEAVY}"
      PROPERTIES TIMEOUT ${timeout})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 TEST_FILTER "${ARG_HEAVY}"
      PROPERTIES TIMEOUT ${heavy_timeout} LABELS heavy)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT ${timeout})
  endif()
endfunction()

# Sets the time limit of the ctest test NAME to SECONDS, scaled in the
# sanitizer build.
function(quellam_test_timeout name seconds)
  math(EXPR timeout "${seconds} * ${QUELLAM_TIMEOUT_SCALE}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout})
endfunction()

# quellam_thread_order_tests(NAME [FILTER gtest-filter] [TIMEOUT seconds]):
# registers the kernel tests of a quellam_test executable twice more, with the
# device stand-in running the threads of each block reversed and in a seeded
# shuffle (labelled "thread-order"). A kernel that passes only in index order
# races on a device. Host build only: the CUDA build runs no kernels here.
function(quellam_thread_order_tests name)
  if(NOT QUELLAM_TESTS OR QUELLAM_CUDA)
    return()
  endif()
  cmake_parse_arguments(ARG "" "FILTER;TIMEOUT" "" ${ARGN})
  if(NOT ARG_FILTER)
    set(ARG_FILTER "*")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  math(EXPR timeout "${ARG_TIMEOUT} * ${QUELLAM_TIMEOUT_SCALE}")
  foreach(order IN ITEMS reverse shuffle:20261216)
    string(REGEX REPLACE ":.*" "" suffix "${order}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
      TEST_FILTER "${ARG_FILTER}"
      TEST_SUFFIX ".${suffix}"
      PROPERTIES
        TIMEOUT ${timeout}
        LABELS thread-order
        ENVIRONMENT "QUELLAM_CUDA_STAND_IN_THREAD_ORDER=${order}")
  endforeach()
endfunction()

# quellam_bench(NAME SOURCES ... DEPS ...)
function(quellam_bench name)
  if(NOT QUELLAM_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  quellam_cuda_sources(${ARG_SOURCES})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_definitions(${name} PRIVATE QUELLAM_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
endfunction()

# quellam_fuzzer(NAME SOURCES ... DEPS ... CORPUS dir): a libFuzzer target,
# built only in the fuzz configuration (clang, -DQUELLAM_FUZZ=ON). The list of
# fuzzers and their seed corpora is written to fuzzers.txt in the build folder
# for scripts/fuzz.
function(quellam_fuzzer name)
  if(NOT QUELLAM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  set_property(GLOBAL APPEND PROPERTY QUELLAM_FUZZERS "$<TARGET_FILE:${name}> ${ARG_CORPUS}")
endfunction()
