# Libraries the first window does not need are linked through lazy entry points
# (cmake/lazy_stubs.py and src/platform/os/lazy_library.cpp): the dynamic loader does not map them
# and their own dependencies before `main`, the first call of one of their functions opens them.
# Elsewhere than on x86-64 they are linked as usual.
#
# quill_lazy_libraries(TARGET PREFIX LIBRARY...) makes the interface target TARGET from the
# pkg_check_modules result PREFIX: its include directories and flags, and its libraries, where
# those named (as in lib<name>.so) are lazy.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(QUILL_LAZY_DEFAULT ON)
else()
    set(QUILL_LAZY_DEFAULT OFF)
endif()
option(QUILL_LAZY_LIBRARIES "Open the libraries the first window does not need at first use"
       ${QUILL_LAZY_DEFAULT})
if(QUILL_LAZY_LIBRARIES)
    enable_language(ASM)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()

function(quill_lazy_libraries target prefix)
    set(lazy_names ${ARGN})
    add_library(${target} INTERFACE)
    target_include_directories(${target} SYSTEM INTERFACE ${${prefix}_INCLUDE_DIRS})
    target_compile_options(${target} INTERFACE ${${prefix}_CFLAGS_OTHER})
    set(eager)
    set(stubs)
    foreach(library IN LISTS ${prefix}_LINK_LIBRARIES)
        get_filename_component(file ${library} NAME)
        set(lazy OFF)
        foreach(name IN LISTS lazy_names)
            if(file STREQUAL "lib${name}.so")
                set(lazy ${QUILL_LAZY_LIBRARIES})
            endif()
        endforeach()
        if(NOT lazy)
            list(APPEND eager ${library})
            continue()
        endif()
        string(REGEX REPLACE "^lib|\\.so$" "" stem ${file})
        string(MAKE_C_IDENTIFIER ${stem} stem)
        set(output ${CMAKE_BINARY_DIR}/generated/lazy/${stem}.S)
        add_custom_command(OUTPUT ${output}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/lazy
            COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/lazy_stubs.py
                    ${library} ${stem} ${output}
            DEPENDS ${CMAKE_SOURCE_DIR}/cmake/lazy_stubs.py ${library}
            COMMENT "Writing the lazy entry points of ${file}"
            VERBATIM)
        list(APPEND stubs ${output})
    endforeach()
    if(stubs)
        # The resolver rides in the same archive: each program or library that calls a lazy
        # function gets its own entry points and resolver.
        add_library(${target}_stubs STATIC ${stubs}
            ${CMAKE_SOURCE_DIR}/src/platform/os/lazy_library.cpp)
        # Linked into the shared core of the debug build as well.
        set_target_properties(${target}_stubs PROPERTIES POSITION_INDEPENDENT_CODE ON)
        target_link_libraries(${target} INTERFACE ${target}_stubs ${CMAKE_DL_LIBS})
    endif()
    target_link_libraries(${target} INTERFACE ${eager})
endfunction()
