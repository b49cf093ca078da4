# roz_library(<layer-name> [DEPS <targets>...])
#
# Makes the static library roz_<layer-name> from every .cpp below the
# calling directory, except subdirectories that are libraries of their own
# (they have a CMakeLists.txt). New files are picked up without editing any
# CMakeLists.txt, so people adding files to different layers never collide.
function(roz_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE sublists ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(sub IN LISTS sublists)
    get_filename_component(subdir ${sub} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${subdir}/")
  endforeach()
  # Layers may name libraries that do not exist yet (a layer not started);
  # those are left out until they appear.
  set(deps "")
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^roz_" AND NOT TARGET ${dep})
      continue()
    endif()
    list(APPEND deps ${dep})
  endforeach()
  set(target roz_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${deps})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${deps})
  endif()
  set_property(GLOBAL APPEND PROPERTY ROZ_ALL_LIBRARIES ${target})
endfunction()
