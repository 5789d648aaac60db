# The console: brondel_gui (every source below Brondel/ but the administration client, which
# cmake/BrondelClient.cmake builds), the programs brondel and brondel-gallery, and the Qt tests of
# tests/brondel (*_qtest.cpp; they may run a real engine site, so they link the engine fixtures).
if(TARGET brondel_client)
  qv_qt_library(brondel_gui DIRS Brondel EXCLUDE Brondel/client LINK brondel_client quorvex_mime)
  # The status bar's lock-key indicators ask the X server when there is one.
  find_package(X11)
  if(X11_FOUND AND X11_Xkb_FOUND)
    target_link_libraries(brondel_gui PRIVATE X11::X11)
    target_compile_definitions(brondel_gui PRIVATE QV_HAVE_XKB=1)
  endif()
  qv_qt_program(brondel SOURCES ${CMAKE_SOURCE_DIR}/Brondel/main.cpp LINK brondel_gui)
  if(EXISTS ${CMAKE_SOURCE_DIR}/Brondel/gallery/main.cpp)
    qv_qt_program(brondel-gallery SOURCES ${CMAKE_SOURCE_DIR}/Brondel/gallery/main.cpp LINK brondel_gui)
  endif()
  qv_qt_tests(brondel LINK brondel_gui qv_engine_test_support)
endif()

# The gallery renders every window without failing (the pictures are for people to look at).
if(QV_TESTS AND TARGET brondel-gallery)
  add_test(NAME brondel_gallery COMMAND brondel-gallery ${CMAKE_BINARY_DIR}/gallery/brondel)
  set_tests_properties(brondel_gallery PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 120)
endif()
