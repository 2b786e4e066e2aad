# Writes a gdk-pixbuf loaders cache holding the module MODULE to CACHE, with QUERY_LOADERS
# (gdk-pixbuf-query-loaders). gdk-pixbuf's own PNG and JPEG loaders are built in and need no entry.
# PRELOAD, when not empty, is the sanitizer runtime that an instrumented module needs.
set(environment)
if(PRELOAD)
    set(environment ${CMAKE_COMMAND} -E env LD_PRELOAD=${PRELOAD} ASAN_OPTIONS=detect_leaks=0)
endif()
execute_process(COMMAND ${environment} ${QUERY_LOADERS} ${MODULE} OUTPUT_FILE ${CACHE}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${QUERY_LOADERS} ${MODULE} failed: ${result}")
endif()
file(STRINGS ${CACHE} entries REGEX "\"kvd\"")
if(NOT entries)
    message(FATAL_ERROR "${QUERY_LOADERS} found no kvd format in ${MODULE}")
endif()
