# mirovane_test(NAME SOURCES... LIBS ...): one GoogleTest executable whose cases are
# registered with CTest. Tests labelled "e2e" start the simulated machine; the
# sanitizer build runs only the "unit" and "component" labels.
function(mirovane_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # A build that runs only some labels (MIROVANE_TEST_LABELS, set by
  # cmake/CrossBuild.cmake) keeps the others declared, for the settings their folders
  # add, but neither builds nor registers them.
  if(DEFINED MIROVANE_TEST_LABELS AND NOT T_LABEL IN_LIST MIROVANE_TEST_LABELS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
  # tests_<label> builds every test of a label (and what those tests run), so that a
  # configuration builds only what it runs.
  if(NOT TARGET tests_${T_LABEL})
    add_custom_target(tests_${T_LABEL})
  endif()
  add_dependencies(tests_${T_LABEL} ${name})
endfunction()

# mirovane_fuzzer(NAME SOURCES... LIBS ... [RUNS n]): a libFuzzer target, built only
# with -DMIROVANE_FUZZ=ON and clang, registered as a CTest test (label "fuzz") that
# runs a bounded number of inputs. Every fuzzer joins the target fuzz_all.
if(MIROVANE_FUZZ AND NOT TARGET fuzz_all)
  add_custom_target(fuzz_all)
endif()
function(mirovane_fuzzer name)
  if(NOT MIROVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 200000)
  endif()
  add_executable(${name} ${F_SOURCES})
  # Undefined behaviour must stop the run, so that a finding fails the test.
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  add_dependencies(fuzz_all ${name})
  add_test(NAME ${name} COMMAND ${name} -runs=${F_RUNS} -max_len=65536 -rss_limit_mb=2048)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 900
                       ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endfunction()
