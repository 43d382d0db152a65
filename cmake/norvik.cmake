# norvik_library(NAME [AREA A] LINKS... [TEST_LINKS...] [TEST_ENVIRONMENT...]): a static library
# from src/[A/]*.cpp with public headers in include/, and, when tests are on, one GoogleTest
# executable from tests/[A/]*.cpp. AREA is one subsystem folder of a library that has several.
function(norvik_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
        -Wno-missing-field-initializers
        # GCC 12 reports coroutine frames as mismatched new/delete under the sanitizers.
        -Wno-mismatched-new-delete)
    if(NORVIK_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

function(norvik_library name)
    cmake_parse_arguments(ARG "" "AREA" "LINKS;TEST_LINKS;TEST_ENVIRONMENT" ${ARGN})
    set(src ${CMAKE_CURRENT_SOURCE_DIR}/src)
    set(test_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    if(ARG_AREA)
        string(APPEND src /${ARG_AREA})
        string(APPEND test_dir /${ARG_AREA})
    endif()
    file(GLOB sources CONFIGURE_DEPENDS ${src}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    if(sources)
        add_library(${name} STATIC ${sources})
        target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
            PRIVATE ${src})
        target_link_libraries(${name} PUBLIC ${ARG_LINKS})
        norvik_warnings(${name})
        if(NORVIK_FUZZ)
            target_compile_options(${name} PRIVATE -fsanitize-coverage=trace-pc)
        endif()
    else()
        # header-only so far
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
        target_link_libraries(${name} INTERFACE ${ARG_LINKS})
    endif()
    if(NORVIK_TESTS)
        file(GLOB tests CONFIGURE_DEPENDS ${test_dir}/*.cpp)
        if(tests)
            add_executable(${name}_tests ${tests})
            add_dependencies(norvik_unit_tests ${name}_tests)
            target_include_directories(${name}_tests PRIVATE ${src} ${test_dir})
            target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_LINKS}
                GTest::gtest GTest::gmock GTest::gtest_main)
            target_compile_definitions(${name}_tests PRIVATE
                NORVIK_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/testdata"
                NORVIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
            norvik_warnings(${name}_tests)
            # Listed when CTest runs, so that building a test program never waits for another
            # program that one of its tests starts.
            set(properties)
            if(ARG_TEST_ENVIRONMENT)
                set(properties PROPERTIES ENVIRONMENT "${ARG_TEST_ENVIRONMENT}")
            endif()
            gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
                ${properties})
        endif()
    endif()
endfunction()

# norvik_fuzz_target(NAME SOURCE CORPUS LINKS...): in a fuzzing build (NORVIK_FUZZ), the fuzz
# target SOURCE (it defines LLVMFuzzerTestOneInput) linked with fuzz/driver.cpp, and a CTest test
# `fuzz.NAME` that runs it on the seed corpus folder CORPUS for NORVIK_FUZZ_SECONDS. The code
# under test, and the target itself, carry the coverage that guides the driver.
function(norvik_fuzz_target name source corpus)
    if(NOT NORVIK_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE -fsanitize-coverage=trace-pc)
    target_link_libraries(${name} PRIVATE norvik_fuzz_driver ${ARG_LINKS})
    norvik_warnings(${name})
    add_dependencies(norvik_fuzz_targets ${name})
    add_test(NAME fuzz.${name}
        COMMAND ${name} -max_total_time=${NORVIK_FUZZ_SECONDS} -timeout=20
                -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz-artifacts/ ${corpus})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
endfunction()
