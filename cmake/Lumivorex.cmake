# Helpers shared by every folder: one shared library per deliverable, one QtTest
# executable per test, all reusing a few precompiled headers.

# lvx_deliverable(<name> [GUI] SOURCES ... [LINKS ...])
#   A shared library named as the deliverable. GUI targets reuse the widgets
#   precompiled header, the others the core one.
function(lvx_deliverable name)
    cmake_parse_arguments(ARG "GUI" "" "SOURCES;LINKS" ${ARGN})
    add_library(${name} SHARED ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
    if(ARG_GUI)
        target_link_libraries(${name} PUBLIC Qt5::Widgets)
        target_precompile_headers(${name} REUSE_FROM lvx_pch_gui)
    else()
        target_precompile_headers(${name} REUSE_FROM lvx_pch_core)
    endif()
endfunction()

# lvx_test(<name> SOURCES ... LINKS ...)
#   A QtTest executable, registered with CTest, run offscreen with its own
#   per-user folder so no test touches the real home folder.
function(lvx_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LINKS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/common/ProcessMemoryFirst.cpp)
    target_link_libraries(${name} PRIVATE Qt5::Test Qt5::Widgets Qt5::Network lumivorexcore ${ARG_LINKS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
    target_precompile_headers(${name} REUSE_FROM lvx_pch_test)
    target_compile_definitions(${name} PRIVATE
        LVX_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
    add_test(NAME ${name} COMMAND ${name})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LUMIVOREX_HOME=${CMAKE_BINARY_DIR}/test-home/${name}")
endfunction()
