# The device tools' Qt windows (kelt_tool_windows), their GUI tests and screenshots. Included by
# this folder's CMakeLists.txt when KELT_WITH_GUI is on.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

add_library(kelt_tool_windows STATIC
    ClockGauge.cpp ClockGauge.h
    Node_Clock.cpp Node_Clock.h
    Node_Prog.cpp Node_Prog.h
)
set_target_properties(kelt_tool_windows PROPERTIES AUTOMOC ON)
target_include_directories(kelt_tool_windows PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kelt_tool_windows PUBLIC kelt_tools kelt_windows Qt6::Widgets)
# The shell's window registry (RegisterWindows) opens these windows by name; the two static
# libraries refer to each other, which CMake links as a cycle.
target_link_libraries(kelt_windows PUBLIC kelt_tool_windows)

# GUI tests over the real core, VORNDI32 and an in-process node simulator, offscreen.
if(TARGET nodesim AND TARGET VORNDI32)
    kelt_add_gui_test(NAME app_tools_gui_prog_tests SOURCES tests_gui/Node_ProgTest.cpp
        LIBS kelt_tool_windows nodesim linkcore INCLUDES ${PROJECT_SOURCE_DIR}/linkcore/tests
        TEST app_tools_gui_Node_Prog)

    # The upload window from the run script's own folder, settings and sample files.
    kelt_add_gui_test(NAME app_tools_gui_run_tests SOURCES tests_gui/RunSampleTest.cpp
        LIBS kelt_tool_windows nodesim DEPENDS vorn-nodesim
        TEST app_tools_gui_RunSample)
    target_compile_definitions(app_tools_gui_run_tests PRIVATE
        KELT_BUILD_DIR="${CMAKE_BINARY_DIR}" KELT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

    # The PC's local time is two hours ahead of UTC (a POSIX zone, no tzdata needed).
    kelt_add_gui_test(NAME app_tools_gui_clock_tests SOURCES tests_gui/NodeClockTest.cpp
        LIBS kelt_tool_windows nodesim
        TEST app_tools_gui_NodeClockTest ENVIRONMENT TZ=KLT-2)

    # Pictures of the tool windows for review (docs/screenshots): run under Xvfb, not tests.
    kelt_add_gui_test(NAME kelt_prog_screenshots SOURCES tests_gui/ProgScreenshots.cpp
        LIBS kelt_tool_windows nodesim linkcore INCLUDES ${PROJECT_SOURCE_DIR}/linkcore/tests)
    kelt_add_gui_test(NAME kelt_tools_screenshots SOURCES tests_gui/ToolScreenshots.cpp
        LIBS kelt_tool_windows nodesim)
endif()
