# orvan_embed_pages(<static-library-target> <folder> [DEPENDS <targets or files>...])
#
# Makes a static library that carries every file of <folder> (read at build
# time, so the folder may be the output of another build step), each as one
# Brotli stream, with the policy hashes of its scripts; it defines
# orvan::framework::embedded_pages(). The tool runs at every build and
# rewrites the generated source only when a file changed.
function(orvan_embed_pages target folder)
    cmake_parse_arguments(E "" "" "DEPENDS" ${ARGN})
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
    add_custom_target(${target}_embed
        COMMAND orvan_embed_pages_tool ${folder} ${source}
        BYPRODUCTS ${source}
        COMMENT "Embedding the pages of ${folder}"
        VERBATIM)
    foreach(dependency IN LISTS E_DEPENDS)
        if(TARGET ${dependency})
            add_dependencies(${target}_embed ${dependency})
        endif()
    endforeach()
    add_library(${target} STATIC ${source})
    add_dependencies(${target} ${target}_embed)
    target_link_libraries(${target} PUBLIC orvan_page_files)
endfunction()
