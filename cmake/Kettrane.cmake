# The client kit: kettrane_core (the POP3 exchanges, the submit logic, the menu files; plain C++ over
# POSIX sockets, nothing else of the project) and the test program kettrane-exchange. The core's tests
# (tests/kettrane/*_test.cpp) are made by tests/CMakeLists.txt, linked with the core only.
qv_glob_sources(QV_KETTRANE_CORE_SOURCES Kettrane/core)
add_library(kettrane_core STATIC ${QV_KETTRANE_CORE_SOURCES})
target_include_directories(kettrane_core PUBLIC ${CMAKE_SOURCE_DIR})

add_executable(kettrane-exchange ${CMAKE_SOURCE_DIR}/Kettrane/exchange/main.cpp)
# It reads its command line with the programs' shared option reader (quorvex_base's ProgramOptions).
target_link_libraries(kettrane-exchange PRIVATE kettrane_core quorvex_base)

# The dialog (Qt 6 Widgets): kettrane_gui, the program kettrane, the PNG renderer kettrane-gallery,
# and the dialog's Qt tests (tests/kettrane/*_qtest.cpp, offscreen).
if(COMMAND qv_qt_library)
  qv_qt_library(kettrane_gui DIRS Kettrane EXCLUDE Kettrane/core Kettrane/exchange LINK kettrane_core)
  qv_qt_program(kettrane SOURCES ${CMAKE_SOURCE_DIR}/Kettrane/main.cpp LINK kettrane_gui)
  qv_qt_program(kettrane-gallery SOURCES ${CMAKE_SOURCE_DIR}/Kettrane/gallery/main.cpp LINK kettrane_gui)
  qv_qt_tests(kettrane LINK kettrane_gui)
endif()
