# Compiler warnings, sanitizers and the compiler cache, applied to every target of the tree.

find_program(KELT_CCACHE ccache)
if(KELT_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER ${KELT_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${KELT_CCACHE})
endif()

# Warnings for our own code; third-party headers come in as system headers. They are errors only
# where asked for (developers' and CI builds: scripts/test.sh), so a packager's build of a newer
# compiler with new warnings still builds.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
                    -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2)
if(KELT_WARNINGS_AS_ERRORS)
    add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 reports false positives of these inside inlined libstdc++ code at -O2 and -O3.
    add_compile_options(-Wno-stringop-overflow -Wno-array-bounds -Wno-null-dereference
                        -Wno-restrict -Wno-free-nonheap-object)
endif()

if(KELT_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(KELT_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT KELT_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KELT_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Shared libraries: nothing is visible unless it is exported on purpose.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# MSVC (the Windows build, see the README): its own warning flags in place of the GCC-style
# ones above, sources read as UTF-8, and the standard's rules for the preprocessor and
# __cplusplus.
if(MSVC)
    set_directory_properties(PROPERTIES COMPILE_OPTIONS
                             "/W4;/permissive-;/utf-8;/Zc:__cplusplus;/Zc:preprocessor")
    add_compile_definitions(NOMINMAX _CRT_SECURE_NO_WARNINGS _WINSOCK_DEPRECATED_NO_WARNINGS)
endif()
