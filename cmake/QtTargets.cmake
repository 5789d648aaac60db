# Build rules for the Qt 6 Widgets programs (the console Brondel/, the client kit Kettrane/) and their
# tests. Include once from the top CMakeLists.txt; then, from a cmake/<Program>.cmake file:
#
#   qv_qt_library(brondel_gui DIRS Brondel EXCLUDE Brondel/client LINK brondel_client)
#       a static library of every .cpp below the folders (minus the excluded folders, which another
#       library already builds), with AUTOMOC, AUTOUIC and AUTORCC, linked with Qt Widgets
#   qv_qt_program(brondel SOURCES Brondel/main.cpp LINK brondel_gui)
#       a program from the given sources
#   qv_qt_tests(brondel LINK brondel_gui)
#       every tests/<folder>/<name>_qtest.cpp becomes the GoogleTest program <folder>_<name>_qtest
#       with a QApplication main (tests/qtsupport/QtTestMain.cpp), run by ctest in the offscreen platform;
#       one with a Python wrapper beside it (<name>_test.py, which starts a site and runs the program
#       against it) is built but left to its wrapper
#
# Qt tests are named *_qtest.cpp so that the plain GoogleTest rule of tests/CMakeLists.txt (which takes
# every *_test.cpp and knows nothing of Qt) leaves them alone.
find_package(Qt6 6.2 REQUIRED COMPONENTS Core Gui Widgets Test)

# qv_qt_enable(target): AUTOMOC/UIC/RCC on one target.
function(qv_qt_enable target)
  set_target_properties(${target} PROPERTIES AUTOMOC ON AUTOUIC ON AUTORCC ON)
endfunction()

function(qv_qt_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE;LINK" ${ARGN})
  qv_glob_sources(srcs ${ARG_DIRS})
  foreach(dir ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${dir}/")
  endforeach()
  # Entry points (main.cpp) belong to the programs, not to the library.
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  # Headers with Q_OBJECT are listed too so that AUTOMOC sees every one of them.
  # Resource files (.qrc) are compiled in by AUTORCC.
  set(extra)
  foreach(dir ${ARG_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.h ${CMAKE_SOURCE_DIR}/${dir}/*.qrc)
    list(APPEND extra ${found})
  endforeach()
  foreach(dir ${ARG_EXCLUDE})
    list(FILTER extra EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${dir}/")
  endforeach()
  add_library(${name} STATIC ${srcs} ${extra})
  qv_qt_enable(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC Qt6::Widgets ${ARG_LINK})
endfunction()

function(qv_qt_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  qv_qt_enable(${name})
  target_link_libraries(${name} PRIVATE Qt6::Widgets ${ARG_LINK})
endfunction()

function(qv_qt_tests folder)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  if(NOT QV_TESTS OR NOT TARGET qv_test_support)
    return()
  endif()
  if(NOT TARGET GTest::gtest)
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
  if(NOT TARGET qv_qt_test_main)
    add_library(qv_qt_test_main STATIC ${CMAKE_SOURCE_DIR}/tests/qtsupport/QtTestMain.cpp)
    target_link_libraries(qv_qt_test_main PUBLIC Qt6::Widgets Qt6::Test GTest::gtest)
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_qtest.cpp)
  foreach(file ${tests})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${file})
    string(REGEX REPLACE "\\.cpp$" "" tname ${rel})
    string(REPLACE "/" "_" tname ${tname})
    add_executable(${tname} ${file})
    qv_qt_enable(${tname})
    set_target_properties(${tname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(${tname} PRIVATE ${CMAKE_SOURCE_DIR}/tests/${folder})
    # The test main comes first: its main() wins over any other on the link line.
    target_link_libraries(${tname} PRIVATE qv_qt_test_main ${ARG_LINK} qv_test_support Qt6::Test)
    string(REGEX REPLACE "_qtest\\.cpp$" "_test.py" wrapper ${file})
    if(EXISTS ${wrapper})
      continue()
    endif()
    gtest_discover_tests(${tname} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      PROPERTIES ENVIRONMENT
      "QT_QPA_PLATFORM=offscreen;QV_SOURCE_DIR=${CMAKE_SOURCE_DIR};QV_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()
