# ostrel_shared: what the engine and the console's client both use: the site settings with their
# registry form, the IP filter records and the administration command codes (Ostrel/shared/).
qv_glob_sources(QV_SHARED_SOURCES Ostrel/shared)
add_library(ostrel_shared STATIC ${QV_SHARED_SOURCES})
target_link_libraries(ostrel_shared PUBLIC quorvex_tier3)

# ostrel_core: every other source under Ostrel/ except the MIME library's folder and the program entry
# points (files named main.cpp).
qv_glob_sources(QV_ENGINE_SOURCES Ostrel)
list(FILTER QV_ENGINE_SOURCES EXCLUDE REGEX "/Ostrel/(delivery/mime|shared)/")
list(FILTER QV_ENGINE_SOURCES EXCLUDE REGEX "/main\\.cpp$")
add_library(ostrel_core STATIC ${QV_ENGINE_SOURCES})
target_link_libraries(ostrel_core PUBLIC ostrel_shared)

# The engine program: one process per site, started by its clients as a local object server.
add_executable(ostrel ${CMAKE_SOURCE_DIR}/Ostrel/main.cpp)
target_link_libraries(ostrel PRIVATE ostrel_core)
