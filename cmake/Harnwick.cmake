# The account helper library, two builds from one source: libHarnwick.so and libLisbarra.so (the old
# platform version's build). Only the thirteen exports are visible (exports.map). They are built into
# <build>/harnwick/, where no program of the build tree looks for them (a program looks next to itself
# and under ../lib/quorvex/): only tests that opt in load them; an installation puts them in
# <prefix>/lib/quorvex/.
foreach(helper Harnwick Lisbarra)
  add_library(${helper} SHARED ${CMAKE_SOURCE_DIR}/Harnwick/Harnwick.cpp)
  target_link_libraries(${helper} PRIVATE quorvex_base pam)
  target_link_options(${helper} PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/Harnwick/exports.map
                      -Wl,--no-undefined)
  set_target_properties(${helper} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/harnwick
    CXX_VISIBILITY_PRESET hidden
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/Harnwick/exports.map)
  install(TARGETS ${helper} LIBRARY DESTINATION lib/quorvex)
endforeach()
target_compile_definitions(Lisbarra PRIVATE QV_LISBARRA)
install(FILES ${CMAKE_SOURCE_DIR}/Harnwick/quorvex.pam DESTINATION share/quorvex)
