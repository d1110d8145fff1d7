# Install rules and the Debian package (CPack): one program folder with the programs and the
# link libraries, commands in bin/, the udev rule, menu entry, icons, manual pages, licences.
if(WIN32 OR APPLE)
    return()
endif()

# The program loads its link libraries from its own folder, so they all share one.
set(KELT_INSTALL_PROGRAM_DIR "lib/kelt" CACHE STRING
    "Folder under the prefix for the programs and the link libraries")
set(KELT_INSTALL_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Folder under the prefix (or absolute) for the udev rule")

# The package's version is the program's own (build_settings.h), so About and dpkg agree.
file(STRINGS ${PROJECT_SOURCE_DIR}/app/core/build_settings.h kelt_version_lines
     REGEX "kVersion(Major|Minor|Revision) = [0-9]+")
foreach(line IN LISTS kelt_version_lines)
    string(REGEX MATCH "kVersion([A-Za-z]+) = ([0-9]+)" _ "${line}")
    set(kelt_version_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
set(KELT_VERSION "${kelt_version_Major}.${kelt_version_Minor}.${kelt_version_Revision}")
# The simulator reports the same version (vorn-nodesim --version).
if(TARGET vorn-nodesim)
    target_compile_definitions(vorn-nodesim PRIVATE KELT_VERSION_TEXT="${KELT_VERSION}")
endif()

set(kelt_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(kelt_staged ${CMAKE_BINARY_DIR}/packaging)
# Writes a file made at configure time only when its text changed: every configure (make run
# and make build configure first) would otherwise touch it, and the build would compress it
# again although nothing changed.
function(kelt_write_if_changed destination text)
    file(WRITE ${destination}.new "${text}")
    file(COPY_FILE ${destination}.new ${destination} ONLY_IF_DIFFERENT)
    file(REMOVE ${destination}.new)
endfunction()

# Files copied at configure time: a change configures again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${kelt_packaging}/changelog.in ${kelt_packaging}/kelt.1
             ${kelt_packaging}/kelt.desktop ${PROJECT_SOURCE_DIR}/app/core/build_settings.h)

# `cmake --install` and cpack install what is built; the package stage builds only these.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(package_contents ALL)

# ---- programs and link libraries, commands in bin/ -------------------------------------------
set(kelt_programs)
foreach(target kelt kelt-cli vorn-nodesim)
    if(TARGET ${target})
        list(APPEND kelt_programs ${target})
    endif()
endforeach()
set(kelt_libraries)
foreach(target VORNDI32 VORNNI32)
    if(TARGET ${target})
        list(APPEND kelt_libraries ${target})
    endif()
endforeach()
if(kelt_programs OR kelt_libraries)
    add_dependencies(package_contents ${kelt_programs} ${kelt_libraries})
endif()
# No RPATH: the programs need only system libraries, and kelt opens the link libraries by their
# full path in its own folder.
foreach(target IN LISTS kelt_programs kelt_libraries)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "")
    install(TARGETS ${target} RUNTIME DESTINATION ${KELT_INSTALL_PROGRAM_DIR}
                              LIBRARY DESTINATION ${KELT_INSTALL_PROGRAM_DIR})
endforeach()

# Relative symbolic links, so the prefix can move; each program still finds its own folder
# (/proc/self/exe names the file the link points to).
file(RELATIVE_PATH kelt_link_up /bin /${KELT_INSTALL_PROGRAM_DIR})
file(MAKE_DIRECTORY ${kelt_staged}/bin)
foreach(program IN LISTS kelt_programs)
    file(CREATE_LINK ${kelt_link_up}/${program} ${kelt_staged}/bin/${program} SYMBOLIC)
    install(FILES ${kelt_staged}/bin/${program} DESTINATION bin)
endforeach()

# ---- udev rule, menu entry, icons ------------------------------------------------------------
install(FILES ${PROJECT_SOURCE_DIR}/d2xx/70-kelt-ftdi.rules
        DESTINATION ${KELT_INSTALL_UDEV_RULES_DIR})
if(TARGET kelt-cli)
    # The readings log as a systemd user service.
    install(FILES ${kelt_packaging}/kelt-log.service DESTINATION lib/systemd/user)
    if(KELT_CLI_SERVE)
        install(FILES ${kelt_packaging}/kelt-serve.service DESTINATION lib/systemd/user)
        # For many rigs: Prometheus alert rules and a Grafana dashboard over serve's metrics.
        install(FILES ${kelt_packaging}/prometheus/kelt-rules.yml
                DESTINATION share/kelt/prometheus)
        install(FILES ${kelt_packaging}/grafana/kelt-dashboard.json DESTINATION share/kelt/grafana)
    endif()
endif()
if(TARGET kelt-cli OR TARGET kelt)
    # The built-in alert rules as a file, to start one's own rules from.
    install(FILES ${kelt_packaging}/alerts.json DESTINATION share/kelt)
endif()
if(TARGET kelt)
    # The entry's first line is a comment for this tree's readers; desktops do not need it.
    file(STRINGS ${kelt_packaging}/kelt.desktop desktop_lines REGEX "^[^#]")
    list(JOIN desktop_lines "\n" desktop_text)
    kelt_write_if_changed(${kelt_staged}/kelt.desktop "${desktop_text}\n")
    install(FILES ${kelt_staged}/kelt.desktop DESTINATION share/applications)
    install(FILES ${kelt_packaging}/icons/kelt.svg DESTINATION share/icons/hicolor/scalable/apps)
    foreach(size 16 22 24 32 48 64 128 256)
        install(FILES ${kelt_packaging}/icons/kelt-${size}.png
                DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME kelt.png)
    endforeach()
endif()

# The unit's stop, through its own command line against a simulated rig.
if(TARGET kelt-cli AND TARGET vorn-nodesim)
    find_program(KELT_BASH bash REQUIRED)
    add_test(NAME packaging_log_service_stop
             COMMAND ${KELT_BASH} ${PROJECT_SOURCE_DIR}/packaging/tests/kelt-log-service-test.sh
                     ${kelt_packaging}/kelt-log.service $<TARGET_FILE:kelt-cli>
                     $<TARGET_FILE:vorn-nodesim>)
    set_tests_properties(packaging_log_service_stop PROPERTIES LABELS integration TIMEOUT 120)
    if(KELT_CLI_SERVE)
        add_test(NAME packaging_serve_service_stop
                 COMMAND ${KELT_BASH} ${PROJECT_SOURCE_DIR}/packaging/tests/kelt-log-service-test.sh
                         ${kelt_packaging}/kelt-serve.service $<TARGET_FILE:kelt-cli>
                         $<TARGET_FILE:vorn-nodesim>)
        set_tests_properties(packaging_serve_service_stop PROPERTIES LABELS integration TIMEOUT 120)
    endif()
endif()

# The Prometheus alert rules: promtool's check and the rules' unit tests.
find_program(KELT_BASH bash REQUIRED)
add_test(NAME packaging_prometheus_rules
         COMMAND ${KELT_BASH} ${PROJECT_SOURCE_DIR}/packaging/tests/prometheus-rules-test.sh
                 ${kelt_packaging}/prometheus)
set_tests_properties(packaging_prometheus_rules PROPERTIES LABELS unit TIMEOUT 60
                                                           SKIP_RETURN_CODE 77)

# ---- manual pages, copyright with the fonts' licences, changelog -----------------------------
find_program(KELT_GZIP gzip REQUIRED)
find_program(KELT_HELP2MAN help2man)

# Copies a source file without its first line (the line on what it is), versions filled in.
function(kelt_configure_without_first_line source destination)
    file(READ ${source} text)
    string(FIND "${text}" "\n" first_end)
    math(EXPR first_end "${first_end} + 1")
    string(SUBSTRING "${text}" ${first_end} -1 text)
    string(CONFIGURE "${text}" text @ONLY)
    kelt_write_if_changed(${destination} "${text}")
endfunction()

set(kelt_man_pages)
if(TARGET kelt)
    file(READ ${kelt_packaging}/kelt.1 text)
    string(CONFIGURE "${text}" text @ONLY)
    kelt_write_if_changed(${kelt_staged}/kelt.1 "${text}")
    list(APPEND kelt_man_pages ${kelt_staged}/kelt.1)
endif()
# The command-line programs' pages come from their --help, so they never fall out of step, and
# from packaging/<program>.h2m for what --help does not tell (environment, files, examples).
set(kelt_man_name_kelt-cli "the program core's jobs for Vorn lighting nodes from the command line")
set(kelt_man_name_vorn-nodesim "a simulated Vorn node on a virtual FTDI device and on UDP")
foreach(program kelt-cli vorn-nodesim)
    if(NOT TARGET ${program})
        continue()
    endif()
    if(NOT KELT_HELP2MAN)
        message(STATUS "help2man not found: no manual page for ${program}")
        continue()
    endif()
    add_custom_command(
        OUTPUT ${kelt_staged}/${program}.1
        COMMAND ${KELT_HELP2MAN} --no-info --no-discard-stderr
                --version-string=${KELT_VERSION} "--name=${kelt_man_name_${program}}"
                --include=${kelt_packaging}/${program}.h2m
                --output=${kelt_staged}/${program}.1 $<TARGET_FILE:${program}>
        DEPENDS ${program} ${kelt_packaging}/${program}.h2m VERBATIM)
    list(APPEND kelt_man_pages ${kelt_staged}/${program}.1)
endforeach()
# How the two pages read (built with the package's files, the target kelt_packaging_files).
if(KELT_HELP2MAN AND TARGET kelt-cli AND TARGET vorn-nodesim)
    find_program(KELT_BASH bash REQUIRED)
    add_test(NAME packaging_man_pages
             COMMAND ${KELT_BASH} ${PROJECT_SOURCE_DIR}/packaging/tests/man-pages-test.sh
                     ${kelt_staged} $<TARGET_FILE:kelt-cli> $<TARGET_FILE:vorn-nodesim>)
    set_tests_properties(packaging_man_pages PROPERTIES LABELS unit TIMEOUT 60)
endif()
set(kelt_compressed)
foreach(page IN LISTS kelt_man_pages)
    # -n: no name or time stamp inside, so the package is reproducible.
    add_custom_command(OUTPUT ${page}.gz
                       COMMAND ${KELT_GZIP} -9nc ${page} > ${page}.gz
                       DEPENDS ${page} VERBATIM)
    list(APPEND kelt_compressed ${page}.gz)
    install(FILES ${page}.gz DESTINATION share/man/man1)
endforeach()

kelt_configure_without_first_line(${kelt_packaging}/changelog.in ${kelt_staged}/changelog)
add_custom_command(OUTPUT ${kelt_staged}/changelog.gz
                   COMMAND ${KELT_GZIP} -9nc ${kelt_staged}/changelog > ${kelt_staged}/changelog.gz
                   DEPENDS ${kelt_staged}/changelog VERBATIM)
list(APPEND kelt_compressed ${kelt_staged}/changelog.gz)
# The pages made from the programs' --help wait for the programs; the texts of the tree do not.
set(kelt_compressed_texts ${kelt_compressed})
list(FILTER kelt_compressed_texts INCLUDE REGEX "/(kelt\\.1|changelog)\\.gz$")
list(REMOVE_ITEM kelt_compressed ${kelt_compressed_texts})
add_custom_target(kelt_packaging_texts DEPENDS ${kelt_compressed_texts})
add_custom_target(kelt_packaging_files DEPENDS ${kelt_compressed})
add_dependencies(kelt_packaging_files kelt_packaging_texts)
add_dependencies(package_contents kelt_packaging_files)
install(FILES ${kelt_packaging}/copyright ${kelt_staged}/changelog.gz DESTINATION share/doc/kelt)

# A build after configuring again with nothing changed does nothing (checked in a scratch build;
# once per test run, so not in the ThreadSanitizer build).
if(CMAKE_GENERATOR STREQUAL "Ninja" AND NOT KELT_SANITIZE STREQUAL "thread")
    add_test(NAME packaging_files_build_once
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-noop-build.sh ${PROJECT_SOURCE_DIR}
                     ${CMAKE_BINARY_DIR}/noop-build-check)
    set_tests_properties(packaging_files_build_once PROPERTIES LABELS integration TIMEOUT 600)
endif()

# ---- Debian package --------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelt)
set(CPACK_PACKAGE_VERSION ${KELT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vorn Ltd")
set(CPACK_PACKAGE_CONTACT "Vorn Ltd <support@vorn-lighting.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "management program for Vorn lighting nodes")
# The long description; CPack puts the summary line before it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Kelt looks after Vorn lighting equipment. Each device is a node with firmware
of its own, reached through an FTDI USB-serial chip or over UDP. Kelt reads a
node's identity, uploads new firmware with a visible progress and, for the
environmental lamp controller, shows its live readings and sets its label,
relay, test and clock.
.
The package holds the desktop program kelt, the command-line tool kelt-cli,
the link libraries VORNDI32 (USB, through libftdi1) and VORNNI32 (UDP), the
node simulator vorn-nodesim and a udev rule that lets the logged-in user open
FTDI chips.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.vorn-lighting.example/support/kelt")
# The libraries the binaries link come from dpkg-shlibdeps. Qt loads its platform plugins at
# run time, which no binary names; libqt6gui6 only recommends them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(TARGET kelt)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${kelt_packaging}/postinst ${kelt_packaging}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
