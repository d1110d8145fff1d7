# The Qt windows of kelt: the window library kelt_windows, the program kelt and the GUI tests.
# Included by this folder's CMakeLists.txt when KELT_WITH_GUI is on.
find_package(Qt6 REQUIRED COMPONENTS Widgets Network Test)

# The https address of the weekly update check (answers with the latest version as text).
set(KELT_UPDATE_URL "" CACHE STRING
    "Address of the latest-version text for the weekly update check (empty: the build setting)")

add_library(kelt_windows STATIC
    Config_Port.cpp Config_Port.h
    EventGuard.cpp EventGuard.h
    Globals.cpp Globals.h
    HCF_Form.cpp HCF_Form.h
    InfoWindows.cpp InfoWindows.h
    LinkMessages.cpp LinkMessages.h
    Look.cpp Look.h
    Pictures.cpp Pictures.h
    Placement.cpp Placement.h
    QtPlatform.cpp QtPlatform.h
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
    add_executable(app_shell_gui_tests tests_gui/WindowsTest.cpp tests_gui/Rig.h)
    set_target_properties(app_shell_gui_tests PROPERTIES
        AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(app_shell_gui_tests PRIVATE tests_gui)
    target_link_libraries(app_shell_gui_tests PRIVATE kelt_windows nodesim Qt6::Test)
    target_compile_definitions(app_shell_gui_tests PRIVATE
        KELT_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:VORNDI32>")
    add_dependencies(app_shell_gui_tests VORNDI32)
    foreach(suite StartupTest MainWindowTest FormHostTest FrameTest ComboTest)
        add_test(NAME app_shell_gui_${suite} COMMAND app_shell_gui_tests)
        set_tests_properties(app_shell_gui_${suite} PROPERTIES LABELS gui TIMEOUT 300
            ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KELT_GUI_SUITE=${suite}")
    endforeach()
endif()

# GUI tests of the windows' failure paths and of their controls' accessible names.
if(TARGET nodesim AND TARGET VORNDI32)
    add_executable(app_shell_gui_checks tests_gui/ChecksTest.cpp tests_gui/Rig.h)
    set_target_properties(app_shell_gui_checks PROPERTIES
        AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(app_shell_gui_checks PRIVATE tests_gui)
    target_link_libraries(app_shell_gui_checks PRIVATE kelt_windows nodesim Qt6::Test)
    target_compile_definitions(app_shell_gui_checks PRIVATE
        KELT_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:VORNDI32>")
    add_dependencies(app_shell_gui_checks VORNDI32)
    foreach(suite ReceptionFaultTest PortWindowFaultTest FormHostFaultTest AccessibilityTest)
        add_test(NAME app_shell_gui_${suite} COMMAND app_shell_gui_checks)
        set_tests_properties(app_shell_gui_${suite} PROPERTIES LABELS gui TIMEOUT 300
            ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KELT_GUI_SUITE=${suite}")
    endforeach()
endif()

# GUI tests of network nodes: the real core, both link libraries and an in-process node simulator
# on a virtual FTDI device and on UDP 127.0.0.2:17236 (shared by the machine: RESOURCE_LOCK). The
# test program exports kelt_show_link_message, so the libraries' messages reach its message boxes.
if(TARGET nodesim AND TARGET VORNDI32 AND TARGET VORNNI32)
    add_executable(app_shell_gui_network_tests tests_gui/NetworkTest.cpp tests_gui/Rig.h)
    set_target_properties(app_shell_gui_network_tests PROPERTIES
        AUTOMOC ON ENABLE_EXPORTS ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(app_shell_gui_network_tests PRIVATE tests_gui)
    target_link_libraries(app_shell_gui_network_tests PRIVATE kelt_windows nodesim Qt6::Test)
    target_compile_definitions(app_shell_gui_network_tests PRIVATE
        KELT_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:VORNDI32>")
    add_dependencies(app_shell_gui_network_tests VORNDI32 VORNNI32)
    add_test(NAME app_shell_gui_NetworkTest COMMAND app_shell_gui_network_tests)
    set_tests_properties(app_shell_gui_NetworkTest PROPERTIES LABELS gui TIMEOUT 300
        RESOURCE_LOCK udp17236 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endif()

# A picture of every window for review (docs/screenshots): run under Xvfb, not a test.
if(TARGET nodesim AND TARGET VORNDI32)
    add_executable(kelt_screenshots tests_gui/Screenshots.cpp)
    set_target_properties(kelt_screenshots PROPERTIES
        AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(kelt_screenshots PRIVATE kelt_windows nodesim)
    target_compile_definitions(kelt_screenshots PRIVATE
        KELT_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:VORNDI32>")
    add_dependencies(kelt_screenshots VORNDI32)
    if(TARGET VORNNI32)
        add_dependencies(kelt_screenshots VORNNI32)
    endif()
endif()
