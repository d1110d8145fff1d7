# The Qt windows of kelt: the window library kelt_windows, the program kelt and the GUI tests.
# Included by this folder's CMakeLists.txt when KELT_WITH_GUI is on.
find_package(Qt6 REQUIRED COMPONENTS Widgets Network Test)

# The https address of the weekly update check (answers with the latest version as text).
set(KELT_UPDATE_URL "" CACHE STRING
    "Address of the latest-version text for the weekly update check (empty: the build setting)")

add_library(kelt_windows STATIC
    Look.cpp Look.h
    Pictures.cpp Pictures.h
    ToolWindow.cpp ToolWindow.h
    QtPlatform.cpp QtPlatform.h
    SingleInstance.cpp SingleInstance.h
    resources/kelt.qrc
)
set_target_properties(kelt_windows PROPERTIES AUTOMOC ON AUTORCC ON)
target_link_libraries(kelt_windows PUBLIC kelt_shell_core kelt_controls
                                          Qt6::Widgets Qt6::Network)
if(KELT_UPDATE_URL)
    target_compile_definitions(kelt_windows PRIVATE KELT_UPDATE_URL="${KELT_UPDATE_URL}")
endif()
