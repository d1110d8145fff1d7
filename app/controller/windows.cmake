# The lamp controller's Qt windows as kelt_controller_windows, linked into kelt, and their GUI
# tests. Included by this folder's CMakeLists.txt when KELT_WITH_GUI is on.
find_package(Qt6 REQUIRED COMPONENTS Widgets Charts Test)

add_library(kelt_controller_windows STATIC
    ReadingsHistory.cpp ReadingsHistory.h
)
set_target_properties(kelt_controller_windows PROPERTIES AUTOMOC ON)
target_include_directories(kelt_controller_windows PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kelt_controller_windows PUBLIC kelt_windows kelt_controller Qt6::Widgets
                                                     Qt6::Charts)
target_link_libraries(kelt PRIVATE kelt_controller_windows)

if(TARGET nodesim AND TARGET VORNDI32)
    add_executable(app_controller_gui_tests tests_gui/HistoryTest.cpp)
    set_target_properties(app_controller_gui_tests PROPERTIES
        AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(app_controller_gui_tests PRIVATE
        ${CMAKE_CURRENT_SOURCE_DIR}/../shell/tests_gui)
    target_link_libraries(app_controller_gui_tests PRIVATE kelt_controller_windows nodesim
                                                           Qt6::Test)
    target_compile_definitions(app_controller_gui_tests PRIVATE
        KELT_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:VORNDI32>")
    add_dependencies(app_controller_gui_tests VORNDI32)
    add_test(NAME app_controller_gui_HistoryTest COMMAND app_controller_gui_tests)
    set_tests_properties(app_controller_gui_HistoryTest PROPERTIES LABELS gui TIMEOUT 300
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endif()

# A picture of the readings history window for review (docs/screenshots): run under Xvfb.
if(TARGET nodesim AND TARGET VORNDI32)
    add_executable(kelt_history_screenshots tests_gui/HistoryScreenshots.cpp)
    set_target_properties(kelt_history_screenshots PROPERTIES
        AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(kelt_history_screenshots PRIVATE
        ${CMAKE_CURRENT_SOURCE_DIR}/../shell/tests_gui)
    target_link_libraries(kelt_history_screenshots PRIVATE kelt_controller_windows nodesim Qt6::Test)
    target_compile_definitions(kelt_history_screenshots PRIVATE
        KELT_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:VORNDI32>")
    add_dependencies(kelt_history_screenshots VORNDI32)
endif()
