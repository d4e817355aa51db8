# Shared helpers for the project's targets.

# Warnings are errors only where ROREDI_WERROR asks for it (the project's own test build,
# scripts/test); a Release build for users and packagers reports warnings without failing.
function(roredi_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(ROREDI_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# roredi_library(<name> DIRS <dirs under src> DEPS <targets>)
# Every .cpp/.h directly inside the listed directories belongs to the library, so adding a file
# needs no edit here. A directory with no sources yet gives an interface library.
function(roredi_library name)
    cmake_parse_arguments(A "" "" "DIRS;DEPS" ${ARGN})
    set(srcs)
    foreach(d ${A_DIRS})
        file(GLOB s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${d}/*.cpp ${PROJECT_SOURCE_DIR}/src/${d}/*.h)
        list(APPEND srcs ${s})
    endforeach()
    list(FILTER srcs EXCLUDE REGEX "/src/main\\.cpp$")
    set(has_cpp FALSE)
    foreach(f ${srcs})
        if(f MATCHES "\\.cpp$")
            set(has_cpp TRUE)
        endif()
    endforeach()
    if(has_cpp)
        add_library(${name} STATIC ${srcs})
        target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(${name} PUBLIC ${A_DEPS})
        roredi_warnings(${name})
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(${name} INTERFACE ${A_DEPS})
    endif()
endfunction()

# roredi_test_dir(<dir under tests> LIBS <targets> [GUI])
# One GoogleTest executable per test directory, registered case by case with ctest.
function(roredi_test_dir dir)
    cmake_parse_arguments(A "GUI" "" "LIBS" ${ARGN})
    file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/tests/${dir}/*.h)
    if(NOT srcs)
        return()
    endif()
    string(REPLACE "/" "_" tname "test_${dir}")
    add_executable(${tname} ${srcs} ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
    target_link_libraries(${tname} PRIVATE roredi_test_support ${A_LIBS})
    if(A_GUI)
        target_compile_definitions(${tname} PRIVATE ROREDI_TEST_GUI=1)
    endif()
    roredi_warnings(${tname})
    gtest_discover_tests(${tname}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300
                   ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
