# The dashboard's web UI (server-ui/): built with npm into this build folder and embedded into
# norvik-server. Without npm (or with NORVIK_WEB_UI off) the program embeds NORVIK_WEB_DIST as
# it is, usually nothing, and its dashboard answers "/" with the build hint.
option(NORVIK_WEB_UI "Build the dashboard web UI with npm and embed it" ON)
set(NORVIK_WEB_DIST "${PROJECT_SOURCE_DIR}/server-ui/dist" CACHE PATH
    "Folder of a built dashboard front end to embed when the build does not make its own")

set(NORVIK_WEB_UI_SOURCE "${PROJECT_SOURCE_DIR}/server-ui")
find_program(NORVIK_NPM npm)

if(NORVIK_WEB_UI AND NORVIK_NPM)
    set(NORVIK_WEB_UI_BUILT ON)
    set(NORVIK_WEB_UI_DIST "${CMAKE_BINARY_DIR}/server-ui/dist")
    set(NORVIK_WEB_UI_STAMP "${CMAKE_BINARY_DIR}/server-ui/dist.stamp")
    set(ui "${NORVIK_WEB_UI_SOURCE}")
    file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS LIST_DIRECTORIES false
        "${ui}/src/*" "${ui}/public/*")
    add_custom_command(OUTPUT "${NORVIK_WEB_UI_STAMP}"
        COMMAND "${CMAKE_COMMAND}" "-DNPM=${NORVIK_NPM}" "-DUI=${ui}" "-DDIST=${NORVIK_WEB_UI_DIST}"
            -P "${CMAKE_CURRENT_LIST_DIR}/web-ui-build.cmake"
        COMMAND "${CMAKE_COMMAND}" -E touch "${NORVIK_WEB_UI_STAMP}"
        DEPENDS "${CMAKE_CURRENT_LIST_DIR}/web-ui-build.cmake" "${ui}/package.json"
            "${ui}/package-lock.json" "${ui}/index.html" "${ui}/vite.config.ts"
            "${ui}/tsconfig.json" ${ui_sources}
        COMMENT "Building the dashboard web UI"
        VERBATIM)
    add_custom_target(norvik_web_ui DEPENDS "${NORVIK_WEB_UI_STAMP}")
else()
    set(NORVIK_WEB_UI_BUILT OFF)
    if(NOT EXISTS "${NORVIK_WEB_DIST}/index.html")
        if(NOT NORVIK_NPM)
            set(why "npm was not found")
        else()
            set(why "NORVIK_WEB_UI is off")
        endif()
        message(STATUS "Dashboard web UI: ${why}; norvik-server is built without it and its "
            "dashboard shows the build hint")
    endif()
endif()

# The UI's own unit tests (Vitest) run with the other unit tests.
if(NORVIK_WEB_UI_BUILT AND NORVIK_TESTS)
    add_test(NAME web_ui.vitest
        COMMAND "${NORVIK_NPM}" run --silent test
        WORKING_DIRECTORY "${NORVIK_WEB_UI_SOURCE}")
endif()
