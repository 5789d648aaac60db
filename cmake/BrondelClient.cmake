# brondel_client: the console's administration client (ServerStub) as a library, shared by the
# console, tools/qadmin and the tests. It links the record classes of the data tier and the shared
# engine library only, never the engine itself.
qv_glob_sources(QV_BRONDEL_CLIENT_SOURCES Brondel/client)
add_library(brondel_client STATIC ${QV_BRONDEL_CLIENT_SOURCES})
target_link_libraries(brondel_client PUBLIC ostrel_shared)
