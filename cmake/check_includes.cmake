# Fails when a source of one library includes a header of a library it does
# not link. Run by the build (see vemo_check_layers in vemo.cmake) with:
#   -DLIB=<folder> -DALLOWED=<folder;folder;...> -DSTAMP=<file> -DFILES=<file;...>
cmake_minimum_required(VERSION 3.25)
set(_bad "")
foreach(_file ${FILES})
  file(STRINGS ${_file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"internal/")
  foreach(_line ${_lines})
    string(REGEX MATCH "\"internal/([a-z0-9_]+)/" _m "${_line}")
    set(_dep ${CMAKE_MATCH_1})
    if(NOT _dep STREQUAL LIB AND NOT _dep IN_LIST ALLOWED)
      string(APPEND _bad "\n  ${_file}: includes internal/${_dep}, which internal/${LIB} does not link")
    endif()
  endforeach()
endforeach()
if(_bad)
  message(FATAL_ERROR "layering: an include points upward or sideways:${_bad}\n"
                      "A library may include only the libraries listed below it in VEMO_LAYERS that it links.")
endif()
file(TOUCH ${STAMP})
