# orvan_fuzzer(NAME SOURCES ... [LIBS imported-target ...] [CORPUS dir] [DICT file] [SECONDS s])
# A libFuzzer target built with clang++-19 (g++ has no libFuzzer), compiled
# straight from the listed sources so that no g++ object meets clang's
# sanitizer runtime. CTest runs it for a short, bounded time over the seed
# corpus; a copy of each source corpus grows in the build folder. Without
# clang++-19 nothing is defined, and the g++ tests replay the corpus instead.
find_program(ORVAN_FUZZ_CXX NAMES clang++-19)

function(orvan_fuzzer name)
    if(NOT ORVAN_BUILD_TESTS OR NOT ORVAN_FUZZ_CXX)
        return()
    endif()
    cmake_parse_arguments(F "" "CORPUS;DICT;SECONDS" "SOURCES;LIBS" ${ARGN})
    if(NOT F_SECONDS)
        set(F_SECONDS 15)
    endif()
    set(sources)
    foreach(s ${F_SOURCES})
        get_filename_component(abs ${s} ABSOLUTE)
        list(APPEND sources ${abs})
    endforeach()
    set(includes -I${PROJECT_SOURCE_DIR}/core -I${PROJECT_SOURCE_DIR})
    set(links)
    foreach(lib ${F_LIBS})
        set(dirs $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
        list(APPEND includes "$<$<BOOL:${dirs}>:-isystem$<JOIN:${dirs},$<SEMICOLON>-isystem>>")
        list(APPEND links $<TARGET_PROPERTY:${lib},INTERFACE_LINK_LIBRARIES>)
    endforeach()
    file(GLOB_RECURSE headers ${PROJECT_SOURCE_DIR}/core/*.hpp ${PROJECT_SOURCE_DIR}/platform/*.hpp)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
    add_custom_command(OUTPUT ${out}
        COMMAND ${ORVAN_FUZZ_CXX} -std=gnu++23 -g -O1 -w
                -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
                ${includes} ${sources} ${links} -o ${out}
        DEPENDS ${sources} ${headers}
        COMMENT "Building fuzzer ${name} with clang++-19"
        COMMAND_EXPAND_LISTS VERBATIM)
    add_custom_target(${name}_build ALL DEPENDS ${out})

    set(dict)
    if(F_DICT)
        set(dict -dict=${F_DICT})
    endif()
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    file(MAKE_DIRECTORY ${work})
    add_test(NAME ${name}
        COMMAND ${out} -max_total_time=${F_SECONDS} -max_len=4096 -timeout=10
                -rss_limit_mb=2048 -print_final_stats=1
                ${dict}
                -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}- ${work} ${F_CORPUS})
    math(EXPR limit "${F_SECONDS} * 4 + 60")
    set_tests_properties(${name} PROPERTIES TIMEOUT ${limit} LABELS fuzz)
endfunction()

# orvan_fuzz_replay(NAME SOURCES ... LIBS ... CORPUS dir)
# A g++ test that runs every input of the corpus, and every prefix of it,
# through the fuzz entry point in SOURCES, with the build's own sanitizers.
function(orvan_fuzz_replay name)
    cmake_parse_arguments(R "" "CORPUS" "SOURCES;LIBS" ${ARGN})
    orvan_test(${name}
        SOURCES ${R_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_test.cpp
        LIBS ${R_LIBS}
        TIMEOUT 120)
    if(TARGET ${name})
        target_compile_definitions(${name} PRIVATE ORVAN_FUZZ_CORPUS="${R_CORPUS}")
    endif()
endfunction()
