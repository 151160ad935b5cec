# Target helpers. Every library stages its public headers under build/include/<target>/, so a target
# sees the headers of exactly the libraries it links (directly or through a public link) and nothing
# else: an include of a module that is not linked fails to compile.

set(QUORVANE_STAGE ${CMAKE_BINARY_DIR}/include)

# The include prefix of the current folder: its path below the repository root, with "platform/"
# dropped (platform headers are included as "frame/frame.hpp"), or PREFIX when given.
function(_quorvane_prefix out given)
  if(given)
    set(${out} ${given} PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^platform/" "" rel "${rel}")
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

function(_quorvane_stage_headers stage prefix)
  foreach(header IN LISTS ARGN)
    set(link ${stage}/${prefix}/${header})
    get_filename_component(dir ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${link} SYMBOLIC)
  endforeach()
endfunction()

# quorvane_library(name SHARED|STATIC|OBJECT|INTERFACE SOURCES ... HEADERS ... LINKS ...
#                  PRIVATE_LINKS ... [PREFIX include/prefix])
function(quorvane_library name kind)
  cmake_parse_arguments(PARSE_ARGV 2 QL "" "PREFIX" "SOURCES;HEADERS;LINKS;PRIVATE_LINKS")
  _quorvane_prefix(prefix "${QL_PREFIX}")
  set(stage ${QUORVANE_STAGE}/${name})
  _quorvane_stage_headers(${stage} ${prefix} ${QL_HEADERS})
  if(kind STREQUAL "INTERFACE")
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${stage})
    target_link_libraries(${name} INTERFACE ${QL_LINKS})
    return()
  endif()
  add_library(${name} ${kind} ${QL_SOURCES} ${QL_HEADERS})
  target_include_directories(${name} PUBLIC ${stage})
  target_link_libraries(${name} PUBLIC ${QL_LINKS} PRIVATE ${QL_PRIVATE_LINKS})
endfunction()

# quorvane_program(name SOURCES ... LINKS ...): a program started from the repository root.
function(quorvane_program name)
  cmake_parse_arguments(PARSE_ARGV 1 QP "" "" "SOURCES;LINKS")
  add_executable(${name} ${QP_SOURCES})
  target_link_libraries(${name} PRIVATE ${QP_LINKS})
endfunction()

# Adds the named subfolders; each must exist (a missing one is a configure error, never a skip).
function(quorvane_add_areas)
  foreach(area IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/CMakeLists.txt)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${area}/CMakeLists.txt does not exist")
    endif()
    add_subdirectory(${area})
  endforeach()
endfunction()
