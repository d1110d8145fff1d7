# The header-only libraries of the program: nlohmann-json (the alert rules of kelt and kelt-cli,
# kelt-cli's JSON) and CLI11 (kelt-cli's arguments). Defines nlohmann_json::nlohmann_json and,
# where found, CLI11::CLI11; KELT_HAVE_CLI11 says whether it was.
if(WIN32 AND CMAKE_CROSSCOMPILING)
    # The cross builds take the build machine's headers of both libraries alone, never its
    # /usr/include as a whole.
    find_path(kelt_cli11_include CLI/CLI.hpp NO_CMAKE_FIND_ROOT_PATH)
    find_path(kelt_json_include nlohmann/json.hpp NO_CMAKE_FIND_ROOT_PATH)
    set(kelt_header_only ${CMAKE_BINARY_DIR}/header-only)
    file(MAKE_DIRECTORY ${kelt_header_only})
    if(kelt_json_include)
        file(CREATE_LINK ${kelt_json_include}/nlohmann ${kelt_header_only}/nlohmann SYMBOLIC)
        add_library(kelt_json_headers INTERFACE)
        target_include_directories(kelt_json_headers SYSTEM INTERFACE ${kelt_header_only})
        add_library(nlohmann_json::nlohmann_json ALIAS kelt_json_headers)
        set(nlohmann_json_FOUND TRUE)
    endif()
    set(KELT_HAVE_CLI11 FALSE)
    if(kelt_cli11_include)
        file(CREATE_LINK ${kelt_cli11_include}/CLI ${kelt_header_only}/CLI SYMBOLIC)
        add_library(kelt_cli11_headers INTERFACE)
        target_include_directories(kelt_cli11_headers SYSTEM INTERFACE ${kelt_header_only})
        add_library(CLI11::CLI11 ALIAS kelt_cli11_headers)
        set(KELT_HAVE_CLI11 TRUE)
    endif()
else()
    find_package(nlohmann_json CONFIG QUIET)
    find_package(CLI11 CONFIG QUIET)
    set(KELT_HAVE_CLI11 ${CLI11_FOUND})
endif()
if(NOT nlohmann_json_FOUND)
    message(FATAL_ERROR "Kelt needs nlohmann-json 3 (Debian: nlohmann-json3-dev; Windows: "
                        "vcpkg's nlohmann-json, its folder in CMAKE_PREFIX_PATH)")
endif()
