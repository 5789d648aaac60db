# Helpers that let each folder add sources, tools and tests without editing this file.

# qv_glob_sources(OUT dir...): every .cpp/.c below the given folders (re-globbed on each build).
function(qv_glob_sources out)
  set(result)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# tools/<name>.cpp or tools/<name>/*.cpp -> program <name>, linked with ${QV_TOOL_LINK_<name>} when the
# caller sets it (the lowest library the tool needs), else with the engine.
function(qv_add_tools)
  file(GLOB entries CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*)
  foreach(entry ${entries})
    get_filename_component(name ${entry} NAME_WE)
    if(IS_DIRECTORY ${entry})
      file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${entry}/*.cpp)
    elseif(entry MATCHES "\\.cpp$")
      set(srcs ${entry})
    else()
      continue()
    endif()
    if(srcs)
      add_executable(${name} ${srcs})
      if(DEFINED QV_TOOL_LINK_${name})
        target_link_libraries(${name} PRIVATE ${QV_TOOL_LINK_${name}})
      else()
        target_link_libraries(${name} PRIVATE ostrel_core)
      endif()
    endif()
  endforeach()
endfunction()
