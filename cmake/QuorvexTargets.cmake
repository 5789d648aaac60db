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

# The most complete library built so far; tools and tests link it.
function(qv_top_library out)
  if(TARGET ostrel_core)
    set(${out} ostrel_core PARENT_SCOPE)
  elseif(TARGET quorvex_tier3)
    set(${out} quorvex_tier3 PARENT_SCOPE)
  else()
    set(${out} quorvex_base PARENT_SCOPE)
  endif()
endfunction()

# tools/<name>.cpp or tools/<name>/*.cpp -> program <name>
function(qv_add_tools)
  qv_top_library(lib)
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
      target_link_libraries(${name} PRIVATE ${lib})
    endif()
  endforeach()
endfunction()
