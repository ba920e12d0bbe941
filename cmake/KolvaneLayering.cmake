# The third-party libraries whose headers sit on the compiler's default path (curl, Boost, OpenSSL,
# zlib, libsodium, SimpleIni) need no include directory, so nothing in the compiler stops code from
# using one that reaches it only through another library's link. This check does, when the project
# is configured: a target whose own sources include such a header links the library itself, and no
# header of a library includes one (they stay inside .cpp files, where they cost no one else's
# compile time).

# <header prefix>=<targets, any of which satisfies it, separated by |>
set(KOLVANE_THIRD_PARTY_HEADERS
    "curl/=CURL::libcurl"
    "boost/=Boost::headers|Boost::boost"
    "openssl/=OpenSSL::SSL|OpenSSL::Crypto"
    "zlib.h=ZLIB::ZLIB"
    "sodium.h=PkgConfig::SODIUM"
    "SimpleIni.h=PkgConfig::SIMPLEINI")

# The third-party header prefixes that aFiles include, in aResult.
function(_kolvane_included_third_party aResult)
  set(found)
  foreach(file ${ARGN})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*<")
    foreach(entry ${KOLVANE_THIRD_PARTY_HEADERS})
      string(REGEX REPLACE "=.*" "" prefix ${entry})
      string(REPLACE "." "\\." pattern ${prefix})
      if(lines MATCHES "#[ \t]*include[ \t]*<${pattern}")
        list(APPEND found ${prefix})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${aResult} ${found} PARENT_SCOPE)
endfunction()

function(_kolvane_check_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  get_target_property(links ${target} LINK_LIBRARIES)
  set(files)
  foreach(source ${sources})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} OUTPUT_VARIABLE file)
    list(APPEND files ${file})
  endforeach()
  _kolvane_included_third_party(used ${files})
  foreach(prefix ${used})
    foreach(entry ${KOLVANE_THIRD_PARTY_HEADERS})
      if(entry MATCHES "^${prefix}=(.*)$")
        string(REPLACE "|" ";" wanted ${CMAKE_MATCH_1})
      endif()
    endforeach()
    set(linked FALSE)
    foreach(library ${wanted})
      if(library IN_LIST links)
        set(linked TRUE)
      endif()
    endforeach()
    if(NOT linked)
      list(JOIN wanted " or " names)
      message(SEND_ERROR "${target} includes <${prefix}...> without linking ${names} itself")
    endif()
  endforeach()
  if(type STREQUAL "STATIC_LIBRARY")
    file(GLOB headers ${dir}/*.h)
    _kolvane_included_third_party(exposed ${headers})
    foreach(prefix ${exposed})
      message(SEND_ERROR "a header of ${target} (${dir}) includes <${prefix}...>: keep it in the .cpp files")
    endforeach()
  endif()
endfunction()

# Checks every target defined in aDir and below.
function(kolvane_check_layering aDir)
  get_property(targets DIRECTORY ${aDir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    _kolvane_check_target(${target})
  endforeach()
  get_property(subdirs DIRECTORY ${aDir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    kolvane_check_layering(${subdir})
  endforeach()
endfunction()
