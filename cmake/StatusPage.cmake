# The status page folder, embedded into durovoviriv_lib.
#
# The page's own files live in bridge/core/rest_server_status/; its web libraries, the
# minified files the page loads, are kept in web/lib/ (css/, js/), so that a build needs no
# npm and no network. They are the files of the npm packages that web/package.json names and
# web/package-lock.json pins; the tests web_library:* compare the two wherever
# scripts/install-deps.sh has run "npm ci" (the tests' browser driver comes from npm too). To
# change a version: edit web/package.json, run "npm install" in web/, copy the files below
# from web/node_modules to web/lib/. The build puts the page and the libraries together in
# <build>/rest_server_status/ and embeds that folder, so the program never looks for the page
# on the file system.

include(${CMAKE_CURRENT_LIST_DIR}/EmbedFiles.cmake)

set(STATUS_PAGE_SOURCE ${CMAKE_SOURCE_DIR}/bridge/core/rest_server_status)
set(STATUS_PAGE_FOLDER ${CMAKE_BINARY_DIR}/rest_server_status)
set(STATUS_PAGE_LIBRARY_FOLDER ${CMAKE_SOURCE_DIR}/web/lib)
set(STATUS_PAGE_MODULES ${CMAKE_SOURCE_DIR}/web/node_modules)

# Place in web/lib/ and in the page folder <- file of its npm package in web/node_modules.
set(STATUS_PAGE_LIBRARIES
    "css/bootstrap.min.css=bootstrap/dist/css/bootstrap.min.css"
    "js/bootstrap.bundle.min.js=bootstrap/dist/js/bootstrap.bundle.min.js"
    "js/jquery.min.js=jquery/dist/jquery.min.js"
    "js/jsrender.min.js=jsrender/jsrender.min.js")

set(status_page_copies "")
foreach(entry IN LISTS STATUS_PAGE_LIBRARIES)
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 place)
    list(APPEND status_page_copies "${STATUS_PAGE_LIBRARY_FOLDER}/${place}=${place}")
endforeach()

file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS RELATIVE ${STATUS_PAGE_SOURCE}
     ${STATUS_PAGE_SOURCE}/*)
foreach(place IN LISTS page_sources)
    list(APPEND status_page_copies "${STATUS_PAGE_SOURCE}/${place}=${place}")
endforeach()

set(status_page_files "")
foreach(copy IN LISTS status_page_copies)
    string(REPLACE "=" ";" copy "${copy}")
    list(GET copy 0 from)
    list(GET copy 1 place)
    add_custom_command(
        OUTPUT ${STATUS_PAGE_FOLDER}/${place}
        COMMAND ${CMAKE_COMMAND} -E copy ${from} ${STATUS_PAGE_FOLDER}/${place}
        DEPENDS ${from}
        VERBATIM)
    list(APPEND status_page_files ${STATUS_PAGE_FOLDER}/${place})
endforeach()

embed_files(
    OUTPUT ${CMAKE_BINARY_DIR}/generated/status_page_content.cpp
    HEADER bridge/core/rest_server.h
    FUNCTION bridge::core::statusPageContent
    ROOT ${CMAKE_BINARY_DIR}
    FILES ${status_page_files})
target_sources(durovoviriv_lib PRIVATE ${CMAKE_BINARY_DIR}/generated/status_page_content.cpp)
