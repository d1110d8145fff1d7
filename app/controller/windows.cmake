# The lamp controller's Qt windows (kelt_controller_windows), linked whole into kelt so that
# they register themselves with the form host, and their GUI tests. Included by this folder's
# CMakeLists.txt when KELT_WITH_GUI is on.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

add_library(kelt_controller_windows STATIC
    ControllerWindows.cpp ControllerWindows.h
    MimicWidgets.cpp MimicWidgets.h
    PanelWindows.cpp PanelWindows.h
    TOR4_Manage.cpp TOR4_Manage.h
    dotmatrix/DotMatrixGlyphs.inc
)
set_target_properties(kelt_controller_windows PROPERTIES AUTOMOC ON)
target_include_directories(kelt_controller_windows PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kelt_controller_windows PUBLIC kelt_controller kelt_windows Qt6::Widgets)
target_link_libraries(kelt PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,kelt_controller_windows>")

# GUI tests: Qt Test over the real core, VORNDI32 and an in-process node simulator, offscreen.
if(TARGET nodesim AND TARGET VORNDI32)
    add_executable(app_controller_gui_tests tests_gui/ControllerWindowsTest.cpp)
    set_target_properties(app_controller_gui_tests PROPERTIES
        AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(app_controller_gui_tests PRIVATE
        ${CMAKE_CURRENT_SOURCE_DIR}/../shell/tests_gui)
    target_link_libraries(app_controller_gui_tests PRIVATE kelt_controller_windows nodesim
                                                           Qt6::Test)
    target_compile_definitions(app_controller_gui_tests PRIVATE
        KELT_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:VORNDI32>")
    add_dependencies(app_controller_gui_tests VORNDI32)
    foreach(suite ManageTest MimicTest)
        add_test(NAME app_controller_gui_${suite} COMMAND app_controller_gui_tests)
        set_tests_properties(app_controller_gui_${suite} PROPERTIES LABELS gui TIMEOUT 300
            ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KELT_GUI_SUITE=${suite}")
    endforeach()

    # Pictures of the controller's windows with live simulated readings (run under Xvfb).
    add_executable(kelt_controller_screenshots tests_gui/ControllerScreenshots.cpp)
    set_target_properties(kelt_controller_screenshots PROPERTIES
        AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(kelt_controller_screenshots PRIVATE kelt_controller_windows nodesim)
    target_compile_definitions(kelt_controller_screenshots PRIVATE
        KELT_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:VORNDI32>")
    add_dependencies(kelt_controller_screenshots VORNDI32)
endif()
