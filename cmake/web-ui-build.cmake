# Builds the dashboard web UI: cmake -DNPM=... -DUI=<server-ui> -DDIST=<output folder> -P this.
# Brings server-ui/node_modules up to date with the lock file first (npm ci, only when it is
# missing or older), all under a lock, because build folders of several presets share it.
file(LOCK "${UI}/.build.lock" GUARD PROCESS TIMEOUT 600 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
    message(FATAL_ERROR "web UI: cannot lock ${UI}/.build.lock: ${locked}")
endif()

set(installed "${UI}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${UI}/package-lock.json" IS_NEWER_THAN "${installed}"
   OR "${UI}/package.json" IS_NEWER_THAN "${installed}")
    message(STATUS "web UI: npm ci")
    execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
        WORKING_DIRECTORY "${UI}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "web UI: npm ci failed (${status})")
    endif()
endif()

execute_process(COMMAND "${NPM}" run --silent build -- --outDir "${DIST}" --emptyOutDir
        --logLevel warn
    WORKING_DIRECTORY "${UI}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "web UI: npm run build failed (${status})")
endif()
