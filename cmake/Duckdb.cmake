# The pinned DuckDB build fetched by scripts/setup into third_party/duckdb.
set(LVX_DUCKDB_DIR ${PROJECT_SOURCE_DIR}/third_party/duckdb)
if(NOT EXISTS ${LVX_DUCKDB_DIR}/libduckdb.so OR NOT EXISTS ${LVX_DUCKDB_DIR}/duckdb.h)
    message(FATAL_ERROR "DuckDB is missing from ${LVX_DUCKDB_DIR}: run scripts/setup first")
endif()
add_library(duckdb::duckdb SHARED IMPORTED GLOBAL)
set_target_properties(duckdb::duckdb PROPERTIES
    IMPORTED_LOCATION ${LVX_DUCKDB_DIR}/libduckdb.so
    IMPORTED_NO_SONAME ON
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${LVX_DUCKDB_DIR}
    INTERFACE_INCLUDE_DIRECTORIES ${LVX_DUCKDB_DIR})
