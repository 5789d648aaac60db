# The client kit: kettrane_core (the POP3 exchanges, the submit logic, the menu files; plain C++ over
# POSIX sockets, nothing else of the project), the test program kettrane-exchange, and the core's tests
# (tests/kettrane/*_test.cpp, made by tests/CMakeLists.txt) linked with the core.
qv_glob_sources(QV_KETTRANE_CORE_SOURCES Kettrane/core)
add_library(kettrane_core STATIC ${QV_KETTRANE_CORE_SOURCES})
target_include_directories(kettrane_core PUBLIC ${CMAKE_SOURCE_DIR})

add_executable(kettrane-exchange ${CMAKE_SOURCE_DIR}/Kettrane/exchange/main.cpp)
target_link_libraries(kettrane-exchange PRIVATE kettrane_core)

file(GLOB QV_KETTRANE_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/kettrane/*_test.cpp)
foreach(file ${QV_KETTRANE_TESTS})
  get_filename_component(name ${file} NAME_WE)
  if(TARGET kettrane_${name})
    target_link_libraries(kettrane_${name} PRIVATE kettrane_core)
  endif()
endforeach()
