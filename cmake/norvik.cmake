# norvik_library(NAME DIR LINKS...): a static library from DIR/src/*.cpp with public headers in
# DIR/include, and, when tests are on, one GoogleTest executable from DIR/tests/*_test.cpp.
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
    cmake_parse_arguments(ARG "" "" "LINKS;TEST_LINKS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    if(sources)
        add_library(${name} STATIC ${sources})
        target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
            PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
        target_link_libraries(${name} PUBLIC ${ARG_LINKS})
        norvik_warnings(${name})
    else()
        # header-only so far
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
        target_link_libraries(${name} INTERFACE ${ARG_LINKS})
    endif()
    if(NORVIK_TESTS)
        file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
        if(tests)
            add_executable(${name}_tests ${tests})
            target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                ${CMAKE_CURRENT_SOURCE_DIR}/tests)
            target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_LINKS}
                GTest::gtest GTest::gmock GTest::gtest_main)
            target_compile_definitions(${name}_tests PRIVATE
                NORVIK_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
                NORVIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
            norvik_warnings(${name}_tests)
            gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
                PROPERTIES ENVIRONMENT "NORVIK_SERVER_BIN=$<TARGET_FILE:norvik-server>")
        endif()
    endif()
endfunction()
