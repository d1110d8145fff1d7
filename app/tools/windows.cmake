# The device tools' windows as the static library kelt_tools_windows, their GUI tests and their
# screenshots. Included by this folder's CMakeLists.txt when KELT_WITH_GUI is on.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

add_library(kelt_tools_windows STATIC
    ClockGauge.cpp ClockGauge.h
    Node_Clock.cpp Node_Clock.h
)
set_target_properties(kelt_tools_windows PROPERTIES AUTOMOC ON)
target_include_directories(kelt_tools_windows PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kelt_tools_windows PUBLIC kelt_tools kelt_windows Qt6::Widgets)
# The shell's window registry (RegisterWindows) names these windows, so the program and every
# user of kelt_windows link them too (CMake repeats the two static libraries as needed).
target_link_libraries(kelt_windows PUBLIC kelt_tools_windows)

if(TARGET nodesim AND TARGET VORNDI32)
    # GUI tests: Qt Test over the real core, VORNDI32 and an in-process node simulator.
    add_executable(app_tools_gui_tests tests_gui/NodeClockTest.cpp)
    set_target_properties(app_tools_gui_tests PROPERTIES
        AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(app_tools_gui_tests PRIVATE ../shell/tests_gui)
    target_link_libraries(app_tools_gui_tests PRIVATE kelt_tools_windows nodesim Qt6::Test)
    target_compile_definitions(app_tools_gui_tests PRIVATE
        KELT_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:VORNDI32>")
    add_dependencies(app_tools_gui_tests VORNDI32)
    add_test(NAME app_tools_gui_NodeClockTest COMMAND app_tools_gui_tests)
    # The PC's local time is two hours ahead of UTC (a POSIX zone, no tzdata needed).
    set_tests_properties(app_tools_gui_NodeClockTest PROPERTIES LABELS gui TIMEOUT 300
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=KLT-2")

    # Pictures of the tool windows for review (docs/screenshots): run under Xvfb, not a test.
    add_executable(kelt_tools_screenshots tests_gui/ToolScreenshots.cpp)
    set_target_properties(kelt_tools_screenshots PROPERTIES
        AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(kelt_tools_screenshots PRIVATE kelt_tools_windows nodesim)
    target_compile_definitions(kelt_tools_screenshots PRIVATE
        KELT_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:VORNDI32>")
    add_dependencies(kelt_tools_screenshots VORNDI32)
endif()
