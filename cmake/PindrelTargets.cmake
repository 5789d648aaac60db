# pindrel_core: the service loader's code (everything under Pindrel/ but its main.cpp), linked by
# the pindrel program, quorvexctl and the loader's tests. It uses the engine's site-name rule and
# drives engines only through the object RPC.
qv_glob_sources(QV_PINDREL_SOURCES Pindrel)
list(FILTER QV_PINDREL_SOURCES EXCLUDE REGEX "/main\\.cpp$")
add_library(pindrel_core STATIC ${QV_PINDREL_SOURCES})
target_link_libraries(pindrel_core PUBLIC ostrel_core)
add_executable(pindrel ${CMAKE_SOURCE_DIR}/Pindrel/main.cpp)
target_link_libraries(pindrel PRIVATE pindrel_core)
