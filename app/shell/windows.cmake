# The Qt windows of kelt: the window library kelt_windows, the program kelt and the GUI tests.
# Included by this folder's CMakeLists.txt when KELT_WITH_GUI is on.
find_package(Qt6 REQUIRED COMPONENTS Widgets Network Test)

# The https address of the weekly update check (answers with the latest version as text).
set(KELT_UPDATE_URL "" CACHE STRING
    "Address of the latest-version text for the weekly update check (empty: the build setting)")

add_library(kelt_windows STATIC
    Config_Port.cpp Config_Port.h
    DeviceWatch.cpp DeviceWatch.h
    EventGuard.cpp EventGuard.h
    Globals.cpp Globals.h
    HCF_Form.cpp HCF_Form.h
    InfoWindows.cpp InfoWindows.h
    LinkMessages.cpp LinkMessages.h
    Look.cpp Look.h
    Pictures.cpp Pictures.h
    Placement.cpp Placement.h
    QtPlatform.cpp QtPlatform.h
    QtText.h
    Reception.cpp Reception.h
    SingleInstance.cpp SingleInstance.h
    Splash.cpp Splash.h
    Startup.cpp Startup.h
    ToolWindow.cpp ToolWindow.h
    UpdateCheck.cpp UpdateCheck.h
    Version.cpp Version.h
    WindowSettings.cpp WindowSettings.h
    resources/kelt.qrc
)
set_target_properties(kelt_windows PROPERTIES AUTOMOC ON AUTORCC ON)
target_include_directories(kelt_windows PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kelt_windows PUBLIC kelt_shell_core kelt_nodes kelt_controls
                                          Qt6::Widgets Qt6::Network)
if(KELT_UPDATE_URL)
    target_compile_definitions(kelt_windows PRIVATE KELT_UPDATE_URL="${KELT_UPDATE_URL}")
endif()

# The program. It exports kelt_show_link_message for the link libraries, which look it up at
# run time, and loads VORNDI32 from its own folder (bin/).
add_executable(kelt main.cpp)
target_link_libraries(kelt PRIVATE kelt_windows)
set_target_properties(kelt PROPERTIES ENABLE_EXPORTS ON)
if(TARGET VORNDI32)
    add_dependencies(kelt VORNDI32)
endif()
if(TARGET VORNNI32)
    add_dependencies(kelt VORNNI32)
endif()

# GUI tests: Qt Test over the real core, VORNDI32 and an in-process node simulator, offscreen.
if(TARGET nodesim AND TARGET VORNDI32)
    kelt_add_gui_test(NAME app_shell_gui_tests SOURCES tests_gui/WindowsTest.cpp tests_gui/Rig.h
        LIBS kelt_windows nodesim
        TEST_PREFIX app_shell_gui_
        SUITES StartupTest MainWindowTest FormHostTest FrameTest ComboTest)
    # Ports unplugged and plugged in again.
    kelt_add_gui_test(NAME app_shell_gui_hotplug SOURCES tests_gui/HotplugTest.cpp tests_gui/Rig.h
        LIBS kelt_windows nodesim
        TEST_PREFIX app_shell_gui_
        SUITES HotplugTest)
    # The windows' failure paths and their controls' accessible names.
    kelt_add_gui_test(NAME app_shell_gui_checks SOURCES tests_gui/ChecksTest.cpp tests_gui/Rig.h
        LIBS kelt_windows nodesim
        TEST_PREFIX app_shell_gui_
        SUITES ReceptionFaultTest PortWindowFaultTest FormHostFaultTest AccessibilityTest)

    # A picture of every window for review (docs/screenshots): run under Xvfb, not a test.
    kelt_add_gui_test(NAME kelt_screenshots SOURCES tests_gui/Screenshots.cpp
        LIBS kelt_windows nodesim)
    if(TARGET VORNNI32)
        add_dependencies(kelt_screenshots VORNNI32)
    endif()
endif()

# GUI tests of network nodes: the real core, both link libraries and an in-process node simulator
# on a virtual FTDI device and on UDP 127.0.0.2:17236 (shared by the machine: RESOURCE_LOCK). The
# test program exports kelt_show_link_message, so the libraries' messages reach its message boxes.
if(TARGET nodesim AND TARGET VORNDI32 AND TARGET VORNNI32)
    kelt_add_gui_test(NAME app_shell_gui_network_tests
        SOURCES tests_gui/NetworkTest.cpp tests_gui/Rig.h
        LIBS kelt_windows nodesim DEPENDS VORNNI32 EXPORTS
        TEST app_shell_gui_NetworkTest RESOURCE_LOCK udp17236)
endif()
