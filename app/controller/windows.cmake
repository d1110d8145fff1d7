# The lamp controller's Qt windows (kelt_controller_windows), linked whole into kelt so that
# they register themselves with the form host, and their GUI tests. Included by this folder's
# CMakeLists.txt when KELT_WITH_GUI is on.
find_package(Qt6 REQUIRED COMPONENTS Widgets Charts Test)

add_library(kelt_controller_windows STATIC
    ControllerWindows.cpp ControllerWindows.h
    MimicWidgets.cpp MimicWidgets.h
    PanelWindows.cpp PanelWindows.h
    ReadingsHistory.cpp ReadingsHistory.h
    TOR4_Manage.cpp TOR4_Manage.h
    dotmatrix/DotMatrixGlyphs.inc
)
set_target_properties(kelt_controller_windows PROPERTIES AUTOMOC ON)
target_include_directories(kelt_controller_windows PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kelt_controller_windows PUBLIC kelt_controller kelt_windows Qt6::Widgets
                                                     Qt6::Charts)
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
    # The management window over a network node: the simulator on UDP 127.0.0.2:17236, an
    # address shared by the machine's network tests.
    if(TARGET VORNNI32)
        add_dependencies(app_controller_gui_tests VORNNI32)
        add_test(NAME app_controller_gui_ManageNetTest COMMAND app_controller_gui_tests)
        set_tests_properties(app_controller_gui_ManageNetTest PROPERTIES LABELS gui TIMEOUT 300
            RESOURCE_LOCK udp17236
            ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KELT_GUI_SUITE=ManageNetTest")
    endif()

    add_executable(app_controller_gui_history_tests tests_gui/HistoryTest.cpp)
    set_target_properties(app_controller_gui_history_tests PROPERTIES
        AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(app_controller_gui_history_tests PRIVATE
        ${CMAKE_CURRENT_SOURCE_DIR}/../shell/tests_gui)
    target_link_libraries(app_controller_gui_history_tests PRIVATE kelt_controller_windows nodesim
                                                                   Qt6::Test)
    target_compile_definitions(app_controller_gui_history_tests PRIVATE
        KELT_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:VORNDI32>")
    add_dependencies(app_controller_gui_history_tests VORNDI32)
    add_test(NAME app_controller_gui_HistoryTest COMMAND app_controller_gui_history_tests)
    set_tests_properties(app_controller_gui_HistoryTest PROPERTIES LABELS gui TIMEOUT 300
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

    # Pictures of the controller's windows with live simulated readings (run under Xvfb).
    foreach(tool kelt_controller_screenshots:ControllerScreenshots
                 kelt_history_screenshots:HistoryScreenshots)
        string(REPLACE ":" ";" parts ${tool})
        list(GET parts 0 name)
        list(GET parts 1 source)
        add_executable(${name} tests_gui/${source}.cpp)
        set_target_properties(${name} PROPERTIES
            AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
        target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../shell/tests_gui)
        target_link_libraries(${name} PRIVATE kelt_controller_windows nodesim Qt6::Test)
        target_compile_definitions(${name} PRIVATE
            KELT_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:VORNDI32>")
        add_dependencies(${name} VORNDI32)
    endforeach()
endif()
