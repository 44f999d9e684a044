# One static library per source folder of the stack, named update_FOLDER,
# built from every .cpp of the folder (a new file joins its folder's library
# by being there) and linked only with the layers it names as USES.
#
#   update_layer(FOLDER [USES LAYER...] [EXCLUDE FILE...])
#
# A static library alone would not refuse a call upward: the linker resolves
# it whenever the upper object happens to be linked in anyway. So each layer
# also gets a link guard, update_FOLDER_links: an executable of ALL the
# layer's objects and nothing above them. A call to a layer it does not use
# leaves an undefined reference there, and the build fails.
#
# UPDATE_LAYER_ROOT is the folder holding the layer folders (src/ of the
# project unless set before); UPDATE_LAYER_OPTIONS are the compile options of
# the layers' own sources; the global property UPDATE_LAYERS lists the layer
# libraries in the order they were made.
include_guard(GLOBAL)

if(NOT DEFINED UPDATE_LAYER_ROOT)
  set(UPDATE_LAYER_ROOT ${CMAKE_SOURCE_DIR}/src)
endif()
set(UPDATE_LAYER_GUARD_MAIN ${CMAKE_CURRENT_LIST_DIR}/layer_guard_main.cpp)

function(update_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 LAYER "" "" "USES;EXCLUDE")
  file(GLOB sources CONFIGURE_DEPENDS ${UPDATE_LAYER_ROOT}/${folder}/*.cpp)
  foreach(name ${LAYER_EXCLUDE})
    list(REMOVE_ITEM sources ${UPDATE_LAYER_ROOT}/${folder}/${name})
  endforeach()
  set(lib update_${folder})
  add_library(${lib} STATIC ${sources})
  target_compile_options(${lib} PRIVATE ${UPDATE_LAYER_OPTIONS})
  foreach(used ${LAYER_USES})
    if(NOT TARGET update_${used})
      message(FATAL_ERROR "layer ${folder} uses ${used}, which is not a layer made before it")
    endif()
    target_link_libraries(${lib} PUBLIC update_${used})
  endforeach()
  if(TARGET update_include)
    target_link_libraries(${lib} PUBLIC update_include)
  endif()

  add_executable(${lib}_links ${UPDATE_LAYER_GUARD_MAIN})
  target_link_libraries(${lib}_links PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  set_property(GLOBAL APPEND PROPERTY UPDATE_LAYERS ${lib})
endfunction()
