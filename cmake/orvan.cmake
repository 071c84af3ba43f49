# orvan_module(NAME SOURCES ... LIBS ...): one static library per core module.
# Includes are rooted at core/, so "store/blob_store.hpp" works everywhere.
function(orvan_module name)
    cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} STATIC ${M_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/core ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_LIBS})
endfunction()

# Where each GoogleTest run leaves its XML report, named after its CTest test;
# tests/skipped_cases.py reads them after `make test` and names the cases that
# skipped, which CTest cannot see.
set(ORVAN_TEST_REPORTS ${PROJECT_BINARY_DIR}/test-reports)

# orvan_gtest_report(TEST): the GoogleTest binary run by CTest test TEST
# writes its report there.
function(orvan_gtest_report test)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
                 "GTEST_OUTPUT=xml:${ORVAN_TEST_REPORTS}/${test}.xml")
endfunction()

# A test's TIMEOUT is a guard against a hang, sized on an idle machine. A
# sanitizer build on two cores, or beside other builds, runs several times
# slower, and a guard that fires there reports a slow machine as a fault.
set(ORVAN_TEST_TIMEOUT_SCALE 3 CACHE STRING
    "Factor applied to every test's hang guard (TIMEOUT)")

# orvan_test_timeout(TEST SECONDS): TEST's hang guard, SECONDS on an idle
# machine, scaled as above. Every test's TIMEOUT is set through it.
function(orvan_test_timeout test seconds)
    math(EXPR scaled "${seconds} * ${ORVAN_TEST_TIMEOUT_SCALE}")
    set_tests_properties(${test} PROPERTIES TIMEOUT ${scaled})
endfunction()

# orvan_test(NAME SOURCES ... LIBS ... [FIXTURES fixture ...] [LABELS ...] [TIMEOUT s]
#            [SHARDS n])
# One GoogleTest binary, registered as one CTest test. FIXTURES names the test
# servers (see tests/services) that must be up while it runs. SHARDS n
# registers it as n tests NAME.0 ... NAME.<n-1> instead, each running every
# n-th case (GoogleTest's own sharding) under its own hang guard: a long binary
# of independent cases then runs on n cores, and a busy machine no longer
# pushes the whole of it past one guard.
function(orvan_test name)
    if(NOT ORVAN_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "" "TIMEOUT;SHARDS" "SOURCES;LIBS;FIXTURES;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE
        ORVAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        ORVAN_TEST_ENV_FILE="${PROJECT_BINARY_DIR}/tests/services/endpoints.env")
    set(tests)
    if(T_SHARDS)
        math(EXPR last "${T_SHARDS} - 1")
        foreach(index RANGE ${last})
            add_test(NAME ${name}.${index} COMMAND ${name})
            set_property(TEST ${name}.${index} APPEND PROPERTY ENVIRONMENT
                         "GTEST_TOTAL_SHARDS=${T_SHARDS}" "GTEST_SHARD_INDEX=${index}")
            list(APPEND tests ${name}.${index})
        endforeach()
    else()
        add_test(NAME ${name} COMMAND ${name})
        set(tests ${name})
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    foreach(test IN LISTS tests)
        orvan_test_timeout(${test} ${T_TIMEOUT})
        orvan_gtest_report(${test})
        if(T_FIXTURES)
            set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
        endif()
        if(T_LABELS)
            set_tests_properties(${test} PROPERTIES LABELS "${T_LABELS}")
        endif()
    endforeach()
endfunction()
