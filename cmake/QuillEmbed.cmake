# quill_embed_files(<target> <root folder> <qualified function name> [BUNDLE_MODULES]
#                   [BANNER <script>])
# Makes a static library <target> with one function that returns the Brotli-compressed table of
# every file below <root> (hidden files left out). New or removed files re-run CMake; changed
# files regenerate the table.
# With BUNDLE_MODULES, each module script that <root>/index.html loads is served as one bundle
# of itself and every module it imports statically (esbuild), in place of its own file: WebKit
# loads and parses a graph of separate modules one request level after the other, which costs the
# window a noticeable part of its start. A module loaded with import() is a bundle of its own,
# fetched at its first use; code the bundles share lies in chunks beside them, except the chunks a
# start bundle imports, which it takes in (scripts/merge-start-chunks.mjs). The other files stay
# as they are, so <root> still runs as it is.
# BANNER puts a script before the first statement of each bundle and chunk (the start-up
# benchmark's probe).
function(quill_embed_files target root function)
    cmake_parse_arguments(PARSE_ARGV 3 arg "BUNDLE_MODULES" "BANNER" "")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "quill_embed_files: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    set(banner)
    if(arg_BANNER)
        set(banner "--banner:js=${arg_BANNER}")
    endif()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${root}/*)
    list(FILTER files EXCLUDE REGEX "/\\.[^/]*$")
    list(FILTER files EXCLUDE REGEX "/\\.[^/]*/")
    set(bundles)
    set(bundle_args)
    if(arg_BUNDLE_MODULES)
        find_program(QUILL_ESBUILD esbuild)
        if(NOT QUILL_ESBUILD)
            message(FATAL_ERROR "esbuild is missing (scripts/install-deps.sh installs it)")
        endif()
        # A new module script in index.html gets its bundle at the next configure.
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${root}/index.html)
        file(READ ${root}/index.html html)
        string(REGEX MATCHALL "<script[^>]*type=\"module\"[^>]*>" tags "${html}")
        set(entries)
        set(starts)
        foreach(tag IN LISTS tags)
            if(tag MATCHES "src=\"/([^\"]+)\"")
                list(APPEND entries ${root}/${CMAKE_MATCH_1})
                list(APPEND starts ${CMAKE_MATCH_1})
            endif()
        endforeach()
        if(entries)
            # One esbuild run over every entry: a module that a dynamic import() loads becomes a
            # bundle of its own, and what several bundles share goes into chunks beside them. The
            # chunks' names carry a content hash, so the whole folder is served as it comes out.
            find_program(QUILL_NODE node)
            if(NOT QUILL_NODE)
                message(FATAL_ERROR "node is missing (scripts/install-deps.sh installs it)")
            endif()
            set(bundle_dir ${CMAKE_BINARY_DIR}/generated/${target}-bundles)
            set(stamp ${bundle_dir}.stamp)
            set(merge ${CMAKE_SOURCE_DIR}/scripts/merge-start-chunks.mjs)
            add_custom_command(OUTPUT ${stamp}
                COMMAND ${CMAKE_COMMAND} -E rm -rf ${bundle_dir}
                COMMAND ${QUILL_ESBUILD} ${entries} --bundle --splitting --format=esm
                    --charset=utf8 --log-level=warning ${banner} --outbase=${root}
                    --outdir=${bundle_dir} --metafile=${bundle_dir}.json
                COMMAND ${QUILL_NODE} ${merge} ${QUILL_ESBUILD} ${bundle_dir}.json ${bundle_dir}
                    ${starts}
                COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                DEPENDS ${files} ${merge}
                COMMENT "Bundling the module scripts of ${root}"
                VERBATIM)
            list(APPEND bundles ${stamp})
            list(APPEND bundle_args --folder ${bundle_dir})
        endif()
    endif()
    set(output ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
    add_custom_command(OUTPUT ${output}
        COMMAND quill_embed_files_tool ${output} ${function} ${root} ${files} ${bundle_args}
        DEPENDS quill_embed_files_tool ${files} ${bundles}
        COMMENT "Embedding ${root}"
        VERBATIM)
    add_library(${target} STATIC ${output})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
