# Embeds files into the program image as a generated C++ source.
#
# embed_files(OUTPUT <source> HEADER <include> FUNCTION <qualified name> ROOT <folder>
#             FILES <file>...)
# adds a build step that writes <source>, which includes <include> and defines
#     std::span<const EmbeddedFile> <FUNCTION>() { ... }
# with one entry per file, in the order given: its name relative to ROOT with '/' between the
# parts, and its bytes exactly as they are on disk. <include> declares the function and the
# type EmbeddedFile { std::string_view name; std::string_view data; }. The source is written
# again whenever one of the files changes.
#
# Run as a script (cmake -P) this file does the writing itself; embed_files passes it the
# arguments as EMBED_* variables, with '|' between the files.

set(EMBED_FILES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(embed_files)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "OUTPUT;HEADER;FUNCTION;ROOT" "FILES")
    string(JOIN "|" files ${arg_FILES})
    add_custom_command(
        OUTPUT ${arg_OUTPUT}
        COMMAND ${CMAKE_COMMAND}
            -DEMBED_OUTPUT=${arg_OUTPUT}
            -DEMBED_HEADER=${arg_HEADER}
            -DEMBED_FUNCTION=${arg_FUNCTION}
            -DEMBED_ROOT=${arg_ROOT}
            "-DEMBED_FILES=${files}"
            -P ${EMBED_FILES_SCRIPT}
        DEPENDS ${arg_FILES} ${EMBED_FILES_SCRIPT}
        COMMENT "Embedding the files under ${arg_ROOT}"
        VERBATIM)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED EMBED_OUTPUT)
    cmake_minimum_required(VERSION 3.25)
    string(REPLACE "|" ";" files "${EMBED_FILES}")
    set(entries "")
    set(index 0)
    set(out "// Generated from the files under ${EMBED_ROOT}; do not edit.\n")
    string(APPEND out "#include \"${EMBED_HEADER}\"\n\nnamespace {\n\n")
    foreach(file IN LISTS files)
        file(RELATIVE_PATH name ${EMBED_ROOT} ${file})
        file(READ ${file} hex HEX)
        string(LENGTH "${hex}" digits)
        math(EXPR size "${digits} / 2")
        # Every byte as a hex escape, 32 bytes to a line of adjacent string literals.
        string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
        string(REGEX REPLACE "(................................................................................................................................)"
               "\\1\"\n    \"" escaped "${escaped}")
        string(APPEND out "const char file${index}[] =\n    \"${escaped}\";\n\n")
        string(APPEND entries "    {\"${name}\", {file${index}, ${size}}},\n")
        math(EXPR index "${index} + 1")
    endforeach()
    string(REGEX REPLACE "::[^:]*$" "" namespace "${EMBED_FUNCTION}")
    string(REGEX REPLACE "^.*::" "" function "${EMBED_FUNCTION}")
    string(APPEND out "}  // namespace\n\nnamespace ${namespace} {\n\n")
    string(APPEND out "std::span<const EmbeddedFile> ${function}() {\n")
    if(index EQUAL 0)
        string(APPEND out "    return {};\n")
    else()
        string(APPEND out "    static const EmbeddedFile files[] = {\n${entries}    };\n")
        string(APPEND out "    return files;\n")
    endif()
    string(APPEND out "}\n\n}  // namespace ${namespace}\n")
    file(WRITE ${EMBED_OUTPUT} "${out}")
endif()
