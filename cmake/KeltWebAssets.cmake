# kelt_add_web_assets(TARGET): a static library holding the dashboard's files (web/src/* and
# uPlot's dist files from web/node_modules) as bytes, found through cli/WebAssets.h. The files are
# turned into C++ at build time by cmake/EmbedWebAssets.cmake, so an edit of a page file rebuilds
# only this library. A file added to or removed from web/src changes the folder, which makes
# CMake configure again and pick it up.

set(KELT_WEB_DIR ${PROJECT_SOURCE_DIR}/web)

# The content type of a file, by its extension; an unknown one stops the configuration. (Text
# types get "; charset=utf-8" in the generated table: the list file keeps no ";".)
function(kelt_web_content_type file out)
    get_filename_component(ext "${file}" LAST_EXT)
    string(TOLOWER "${ext}" ext)
    set(text_types
        .html "text/html"
        .js "text/javascript"
        .mjs "text/javascript"
        .css "text/css"
        .svg "image/svg+xml"
        .json "application/json"
        .png "image/png"
        .ico "image/x-icon")
    list(FIND text_types "${ext}" at)
    if(at EQUAL -1 OR NOT ext)
        message(FATAL_ERROR "web/src: no content type known for ${file}; add its extension to "
                            "cmake/KeltWebAssets.cmake")
    endif()
    math(EXPR at "${at} + 1")
    list(GET text_types ${at} type)
    set(${out} "${type}" PARENT_SCOPE)
endfunction()

function(kelt_add_web_assets target)
    set(uplot ${KELT_WEB_DIR}/node_modules/uplot/dist)
    if(NOT EXISTS ${uplot}/uPlot.iife.min.js OR NOT EXISTS ${uplot}/uPlot.min.css)
        message(FATAL_ERROR
            "The dashboard needs uPlot from npm, and web/node_modules/uplot is missing.\n"
            "Run `scripts/install-deps.sh run` (or `npm ci --prefix web`), then configure again.")
    endif()

    file(GLOB_RECURSE sources RELATIVE ${KELT_WEB_DIR}/src ${KELT_WEB_DIR}/src/*)
    list(SORT sources)
    set(manifest "")
    set(inputs "")
    foreach(rel IN LISTS sources)
        kelt_web_content_type("${rel}" type)
        string(APPEND manifest "/${rel}|${type}|${KELT_WEB_DIR}/src/${rel}\n")
        list(APPEND inputs ${KELT_WEB_DIR}/src/${rel})
    endforeach()
    foreach(name uPlot.iife.min.js uPlot.min.css)
        kelt_web_content_type("${name}" type)
        string(APPEND manifest "/vendor/${name}|${type}|${uplot}/${name}\n")
        list(APPEND inputs ${uplot}/${name})
    endforeach()
    if(NOT manifest MATCHES "(^|\n)/index\\.html\\|")
        message(FATAL_ERROR "web/src/index.html is missing")
    endif()
    # Written only when it changes, so configuring again rebuilds nothing.
    set(list_file ${CMAKE_CURRENT_BINARY_DIR}/web-assets.txt)
    file(WRITE ${list_file}.new "${manifest}")
    file(COPY_FILE ${list_file}.new ${list_file} ONLY_IF_DIFFERENT)
    file(REMOVE ${list_file}.new)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${KELT_WEB_DIR}/src ${KELT_WEB_DIR}/package-lock.json)

    set(generated ${CMAKE_CURRENT_BINARY_DIR}/WebAssets.generated.cpp)
    add_custom_command(
        OUTPUT ${generated}
        COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DOUTPUT=${generated}
                -P ${PROJECT_SOURCE_DIR}/cmake/EmbedWebAssets.cmake
        DEPENDS ${list_file} ${inputs} ${PROJECT_SOURCE_DIR}/cmake/EmbedWebAssets.cmake
        COMMENT "Embedding the dashboard's files"
        VERBATIM)
    add_library(${target} STATIC ${generated})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/app)
endfunction()
