# quill_embed_files(<target> <root folder> <qualified function name>)
# Makes a static library <target> with one function that returns the Brotli-compressed table of
# every file below <root> (hidden files left out). New or removed files re-run CMake; changed
# files regenerate the table.
function(quill_embed_files target root function)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${root}/*)
    list(FILTER files EXCLUDE REGEX "/\\.[^/]*$")
    list(FILTER files EXCLUDE REGEX "/\\.[^/]*/")
    set(output ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
    add_custom_command(OUTPUT ${output}
        COMMAND quill_embed_files_tool ${output} ${function} ${root} ${files}
        DEPENDS quill_embed_files_tool ${files}
        COMMENT "Embedding ${root}"
        VERBATIM)
    add_library(${target} STATIC ${output})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
