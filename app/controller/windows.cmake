# The lamp controller's Qt windows (kelt_controller_windows), linked whole into kelt so that
# they register themselves with the form host, and their GUI tests. Included by this folder's
# CMakeLists.txt when KELT_WITH_GUI is on.
find_package(Qt6 REQUIRED COMPONENTS Widgets Charts Test)

# The readings history is kept in, and read from, SQLite files.
if(NOT TARGET kelt_readings_log)
    message(FATAL_ERROR "kelt needs SQLite 3 (Debian: libsqlite3-dev) for its readings history")
endif()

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
target_link_libraries(kelt_controller_windows PUBLIC kelt_controller kelt_readings_log kelt_windows Qt6::Widgets
                                                     Qt6::Charts)
target_link_libraries(kelt PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,kelt_controller_windows>")

# GUI tests: Qt Test over the real core, VORNDI32 and an in-process node simulator, offscreen.
if(TARGET nodesim AND TARGET VORNDI32)
    kelt_add_gui_test(NAME app_controller_gui_tests SOURCES tests_gui/ControllerWindowsTest.cpp
        LIBS kelt_controller_windows nodesim
        TEST_PREFIX app_controller_gui_ SUITES ManageTest MimicTest)
    # The management window over a network node: the simulator on UDP 127.0.0.2:17236, an
    # address shared by the machine's network tests.
    if(TARGET VORNNI32)
        add_dependencies(app_controller_gui_tests VORNNI32)
        add_test(NAME app_controller_gui_ManageNetTest COMMAND app_controller_gui_tests)
        set_tests_properties(app_controller_gui_ManageNetTest PROPERTIES LABELS gui TIMEOUT 300
            RESOURCE_LOCK udp17236
            ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KELT_GUI_SUITE=ManageNetTest")
    endif()
    # One failure, one box: every action of the main window and the device windows against a
    # silent, refusing, unplugged and short-answering node.
    kelt_add_gui_test(NAME app_controller_gui_onebox_tests SOURCES tests_gui/OneBoxTest.cpp
        LIBS kelt_controller_windows nodesim
        TEST app_controller_gui_OneBoxTest TIMEOUT 900)
    kelt_add_gui_test(NAME app_controller_gui_history_tests SOURCES tests_gui/HistoryTest.cpp
        LIBS kelt_controller_windows nodesim
        TEST app_controller_gui_HistoryTest)

    # Pictures of the controller's windows with live simulated readings (run under Xvfb).
    kelt_add_gui_test(NAME kelt_controller_screenshots SOURCES tests_gui/ControllerScreenshots.cpp
        LIBS kelt_controller_windows nodesim)
    kelt_add_gui_test(NAME kelt_history_screenshots SOURCES tests_gui/HistoryScreenshots.cpp
        LIBS kelt_controller_windows nodesim)
endif()
