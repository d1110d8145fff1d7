# Writes the C++ source of the dashboard's files: each file's bytes as a string literal of hex
# escapes, and the table that FindWebAsset (cli/WebAssets.h) searches.
#   cmake -DLIST=web-assets.txt -DOUTPUT=WebAssets.generated.cpp -P EmbedWebAssets.cmake
# LIST holds a line per file: URL path|content type|file.
cmake_minimum_required(VERSION 3.25)

file(STRINGS ${LIST} entries)
set(bodies "")
set(table "")
set(count 0)
foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "^([^|]+)\\|([^|]+)\\|(.+)$")
        message(FATAL_ERROR "${LIST}: bad line ${entry}")
    endif()
    set(path "${CMAKE_MATCH_1}")
    set(type "${CMAKE_MATCH_2}")
    set(file "${CMAKE_MATCH_3}")
    if(type MATCHES "^text/")
        string(APPEND type "; charset=utf-8")
    endif()
    file(READ ${file} hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    # 32 bytes a line, each as \xNN, the lines one string literal together.
    string(REPEAT "[0-9a-f]" 64 line_digits)
    string(REGEX REPLACE "(${line_digits})" "\\1\n" lines "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" lines "${lines}")
    string(REPLACE "\n" "\"\n    \"" lines "${lines}")
    string(APPEND bodies "// ${path}: ${size} bytes\nconstexpr char kBody${count}[] =\n")
    string(APPEND bodies "    \"${lines}\";\n\n")
    string(APPEND table "    {\"${path}\", \"${type}\", {kBody${count}, sizeof(kBody${count}) - 1}},\n")
    math(EXPR count "${count} + 1")
endforeach()

set(source "// Generated from web/ by cmake/EmbedWebAssets.cmake; do not edit.
#include \"cli/WebAssets.h\"

#include <array>

namespace kelt::cli {
namespace {

${bodies}constexpr std::array<WebAsset, ${count}> kAssets{{
${table}}};

}  // namespace

const WebAsset* FindWebAsset(std::string_view path) {
    if (path == \"/\") {
        path = \"/index.html\";
    }
    for (const WebAsset& asset : kAssets) {
        if (asset.path == path) {
            return &asset;
        }
    }
    return nullptr;
}

}  // namespace kelt::cli
")
file(WRITE ${OUTPUT} "${source}")
