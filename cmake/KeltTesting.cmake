# kelt_add_test: one GoogleTest executable, its cases registered with CTest one by one.
#
#   kelt_add_test(NAME linkcore_tests SOURCES a.cpp b.cpp LIBS linkcore
#                 LABELS unit [RESOURCE_LOCK udp17236] [ENVIRONMENT VAR=value ...])
#
# Test executables live in tests/ of the build folder, away from the deliverables in bin/.
# On Windows (a mingw cross build, or MSVC) each test program is one CTest test.

# A Windows build compiles GoogleTest from its sources when they are there (Debian's googletest
# package for the mingw cross builds), without the project's warning flags.
set(KELT_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for Windows builds")
if(WIN32 AND EXISTS ${KELT_GTEST_SOURCE_DIR}/CMakeLists.txt)
    get_directory_property(kelt_saved_options COMPILE_OPTIONS)
    set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory(${KELT_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    set_directory_properties(PROPERTIES COMPILE_OPTIONS "${kelt_saved_options}")
else()
    find_package(GTest REQUIRED)
endif()
include(GoogleTest)

function(kelt_add_test)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENVIRONMENT;DEPENDS"
                          ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    if(MINGW)
        # The test programs carry their C++ run time, so Wine needs no MinGW DLLs beside them.
        target_link_options(${T_NAME} PRIVATE -static)
    endif()
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    if(T_DEPENDS)
        add_dependencies(${T_NAME} ${T_DEPENDS})
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set(props LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
    if(T_RESOURCE_LOCK)
        list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
    endif()
    if(T_ENVIRONMENT)
        list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
    endif()
    if(WIN32)
        # One test per program: every start under Wine costs time.
        add_test(NAME ${T_NAME} COMMAND ${T_NAME})
        set_tests_properties(${T_NAME} PROPERTIES ${props})
    else()
        gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
    endif()
endfunction()

# kelt_add_gui_test: one Qt Test program over the real core, VORNDI32 and an in-process node
# simulator, run offscreen; it includes the GUI test rig as "shell/tests_gui/Rig.h".
#
#   kelt_add_gui_test(NAME app_shell_gui_tests SOURCES a.cpp LIBS kelt_windows nodesim
#                     [TEST_PREFIX app_shell_gui_ SUITES StartupTest FrameTest ...]
#                     [TEST app_shell_gui_NetworkTest] [RESOURCE_LOCK udp17236]
#                     [ENVIRONMENT VAR=value ...] [INCLUDES dir ...] [DEPENDS target ...]
#                     [EXPORTS])
#
# SUITES registers one CTest test per suite of the program (TEST_PREFIX<suite>, KELT_GUI_SUITE
# chooses it); TEST registers one test that runs the whole program; with neither, the program is
# a tool such as a screenshot maker and no test is registered. EXPORTS exports the program's
# symbols (kelt_show_link_message, looked up by the link libraries).
function(kelt_add_gui_test)
    cmake_parse_arguments(T "EXPORTS" "NAME;TEST;TEST_PREFIX;TIMEOUT"
                          "SOURCES;LIBS;SUITES;RESOURCE_LOCK;ENVIRONMENT;INCLUDES;DEPENDS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    set_target_properties(${T_NAME} PROPERTIES
        AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    if(T_EXPORTS)
        set_target_properties(${T_NAME} PROPERTIES ENABLE_EXPORTS ON)
    endif()
    target_include_directories(${T_NAME} PRIVATE ${T_INCLUDES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} Qt6::Test)
    target_compile_definitions(${T_NAME} PRIVATE
        KELT_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:VORNDI32>")
    add_dependencies(${T_NAME} VORNDI32 ${T_DEPENDS})

    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set(props LABELS gui TIMEOUT ${T_TIMEOUT})
    if(T_RESOURCE_LOCK)
        list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
    endif()
    set(environment QT_QPA_PLATFORM=offscreen ${T_ENVIRONMENT})
    if(T_TEST)
        add_test(NAME ${T_TEST} COMMAND ${T_NAME})
        set_tests_properties(${T_TEST} PROPERTIES ${props} ENVIRONMENT "${environment}")
    endif()
    foreach(suite ${T_SUITES})
        add_test(NAME ${T_TEST_PREFIX}${suite} COMMAND ${T_NAME})
        set_tests_properties(${T_TEST_PREFIX}${suite} PROPERTIES ${props}
            ENVIRONMENT "${environment};KELT_GUI_SUITE=${suite}")
    endforeach()
endfunction()
