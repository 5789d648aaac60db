# ostrel_core: every source under Ostrel/ except the MIME library's folder and the program entry points
# (files named main.cpp), linked with the data tier. The data tier's message, account and queue tables
# use engine classes (addresses, settings) and the engine uses the tables, so the two static libraries
# link each other; CMake repeats them on the link line.
qv_glob_sources(QV_ENGINE_SOURCES Ostrel)
list(FILTER QV_ENGINE_SOURCES EXCLUDE REGEX "/Ostrel/delivery/mime/")
list(FILTER QV_ENGINE_SOURCES EXCLUDE REGEX "/main\\.cpp$")
if(QV_ENGINE_SOURCES AND TARGET quorvex_tier3)
  add_library(ostrel_core STATIC ${QV_ENGINE_SOURCES})
  target_link_libraries(ostrel_core PUBLIC quorvex_tier3)
  if(TARGET quorvex_mime)
    target_link_libraries(ostrel_core PUBLIC quorvex_mime)
  endif()
  target_link_libraries(quorvex_tier3 PUBLIC ostrel_core)
endif()

# The engine program: one process per site, started by its clients as a local object server.
if(TARGET ostrel_core AND EXISTS ${CMAKE_SOURCE_DIR}/Ostrel/main.cpp)
  add_executable(ostrel ${CMAKE_SOURCE_DIR}/Ostrel/main.cpp)
  target_link_libraries(ostrel PRIVATE ostrel_core)
endif()
