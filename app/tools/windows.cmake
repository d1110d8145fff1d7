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
    add_executable(app_tools_gui_prog_tests tests_gui/Node_ProgTest.cpp)
    set_target_properties(app_tools_gui_prog_tests PROPERTIES
        AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(app_tools_gui_prog_tests PRIVATE
        ${CMAKE_CURRENT_SOURCE_DIR}/../shell/tests_gui ${PROJECT_SOURCE_DIR}/linkcore/tests)
    target_link_libraries(app_tools_gui_prog_tests PRIVATE kelt_tool_windows nodesim linkcore
                                                           Qt6::Test)
    target_compile_definitions(app_tools_gui_prog_tests PRIVATE
        KELT_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:VORNDI32>")
    add_dependencies(app_tools_gui_prog_tests VORNDI32)
    add_test(NAME app_tools_gui_Node_Prog COMMAND app_tools_gui_prog_tests)
    set_tests_properties(app_tools_gui_Node_Prog PROPERTIES LABELS gui TIMEOUT 300
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

    # The upload window from the run script's own folder, settings and sample files.
    add_executable(app_tools_gui_run_tests tests_gui/RunSampleTest.cpp)
    set_target_properties(app_tools_gui_run_tests PROPERTIES
        AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(app_tools_gui_run_tests PRIVATE
        ${CMAKE_CURRENT_SOURCE_DIR}/../shell/tests_gui)
    target_link_libraries(app_tools_gui_run_tests PRIVATE kelt_tool_windows nodesim Qt6::Test)
    target_compile_definitions(app_tools_gui_run_tests PRIVATE
        KELT_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:VORNDI32>"
        KELT_BUILD_DIR="${CMAKE_BINARY_DIR}" KELT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_dependencies(app_tools_gui_run_tests VORNDI32 vorn-nodesim)
    add_test(NAME app_tools_gui_RunSample COMMAND app_tools_gui_run_tests)
    set_tests_properties(app_tools_gui_RunSample PROPERTIES LABELS gui TIMEOUT 300
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

    add_executable(app_tools_gui_clock_tests tests_gui/NodeClockTest.cpp)
    set_target_properties(app_tools_gui_clock_tests PROPERTIES
        AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(app_tools_gui_clock_tests PRIVATE
        ${CMAKE_CURRENT_SOURCE_DIR}/../shell/tests_gui)
    target_link_libraries(app_tools_gui_clock_tests PRIVATE kelt_tool_windows nodesim Qt6::Test)
    target_compile_definitions(app_tools_gui_clock_tests PRIVATE
        KELT_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:VORNDI32>")
    add_dependencies(app_tools_gui_clock_tests VORNDI32)
    add_test(NAME app_tools_gui_NodeClockTest COMMAND app_tools_gui_clock_tests)
    # The PC's local time is two hours ahead of UTC (a POSIX zone, no tzdata needed).
    set_tests_properties(app_tools_gui_NodeClockTest PROPERTIES LABELS gui TIMEOUT 300
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=KLT-2")

    # Pictures of the tool windows for review (docs/screenshots): run under Xvfb, not tests.
    add_executable(kelt_prog_screenshots tests_gui/ProgScreenshots.cpp)
    set_target_properties(kelt_prog_screenshots PROPERTIES
        AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(kelt_prog_screenshots PRIVATE
        ${CMAKE_CURRENT_SOURCE_DIR}/../shell/tests_gui ${PROJECT_SOURCE_DIR}/linkcore/tests)
    target_link_libraries(kelt_prog_screenshots PRIVATE kelt_tool_windows nodesim linkcore)
    target_compile_definitions(kelt_prog_screenshots PRIVATE
        KELT_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:VORNDI32>")
    add_dependencies(kelt_prog_screenshots VORNDI32)

    add_executable(kelt_tools_screenshots tests_gui/ToolScreenshots.cpp)
    set_target_properties(kelt_tools_screenshots PROPERTIES
        AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(kelt_tools_screenshots PRIVATE
        ${CMAKE_CURRENT_SOURCE_DIR}/../shell/tests_gui)
    target_link_libraries(kelt_tools_screenshots PRIVATE kelt_tool_windows nodesim)
    target_compile_definitions(kelt_tools_screenshots PRIVATE
        KELT_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:VORNDI32>")
    add_dependencies(kelt_tools_screenshots VORNDI32)
endif()
