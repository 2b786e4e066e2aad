# Writes a gdk-pixbuf loaders cache holding the module MODULE to CACHE, with QUERY_LOADERS
# (gdk-pixbuf-query-loaders). gdk-pixbuf's own PNG and JPEG loaders are built in and need no entry.
execute_process(COMMAND ${QUERY_LOADERS} ${MODULE} OUTPUT_FILE ${CACHE} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${QUERY_LOADERS} ${MODULE} failed: ${result}")
endif()
file(STRINGS ${CACHE} entries REGEX "\"kvd\"")
if(NOT entries)
    message(FATAL_ERROR "${QUERY_LOADERS} found no kvd format in ${MODULE}")
endif()
