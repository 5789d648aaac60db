# brondel_client: the console's administration client (ServerStub) as a library, shared by the
# console, tools/qadmin and the tests. It uses the record classes of the data tier and the engine.
qv_glob_sources(QV_BRONDEL_CLIENT_SOURCES Brondel/client)
if(QV_BRONDEL_CLIENT_SOURCES AND TARGET ostrel_core)
  add_library(brondel_client STATIC ${QV_BRONDEL_CLIENT_SOURCES})
  target_link_libraries(brondel_client PUBLIC ostrel_core)
  if(TARGET qadmin)
    target_link_libraries(qadmin PRIVATE brondel_client)
  endif()
  if(TARGET qv_test_support)
    target_link_libraries(qv_test_support PUBLIC brondel_client)
  endif()
endif()
