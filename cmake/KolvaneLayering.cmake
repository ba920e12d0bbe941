# Checked when the project is configured: every target links what its own code includes.
#
# - Project headers: every library exposes the repository root, so the compiler finds any header of
#   the tree. A target's .cpp files include only headers of libraries it links, itself or as PUBLIC
#   links of those; a library's headers include only headers of its PUBLIC links.
# - Third-party headers on the compiler's default path (curl, Boost, OpenSSL, zlib, libsodium,
#   SimpleIni) need no include directory, so nothing else stops code from using one that reaches it
#   only through another library's link. A target whose .cpp files include one links it itself, and
#   no library header includes one: they stay inside .cpp files, where they cost no one else's
#   compile time.
# Qt's modules and libpq have include directories of their own: the compiler enforces those.

# <header prefix>=<targets, any of which satisfies it, separated by |>
set(KOLVANE_THIRD_PARTY_HEADERS
    "curl/=CURL::libcurl"
    "boost/=Boost::headers|Boost::boost"
    "openssl/=OpenSSL::SSL|OpenSSL::Crypto"
    "zlib.h=ZLIB::ZLIB"
    "sodium.h=PkgConfig::SODIUM"
    "SimpleIni.h=PkgConfig::SIMPLEINI")

# Every target defined in aDir and below.
function(_kolvane_targets aDir aResult)
  get_property(targets DIRECTORY ${aDir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${aDir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    _kolvane_targets(${subdir} more)
    list(APPEND targets ${more})
  endforeach()
  set(${aResult} ${targets} PARENT_SCOPE)
endfunction()

# aTargets and the targets they pass on as PUBLIC links, transitively.
function(_kolvane_public_closure aResult)
  set(seen)
  set(queue ${ARGN})
  list(LENGTH queue left)
  while(left GREATER 0)
    list(POP_FRONT queue item)
    list(LENGTH queue left)
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    # Imported targets are known only in the folder that found them: their names still count.
    if(NOT TARGET ${item})
      continue()
    endif()
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    if(NOT interface)
      continue()
    endif()
    foreach(dep ${interface})
      # $<LINK_ONLY:...> marks a static library's PRIVATE link.
      if(NOT dep MATCHES "^\\$<")
        list(APPEND queue ${dep})
      endif()
    endforeach()
    list(LENGTH queue left)
  endwhile()
  set(${aResult} ${seen} PARENT_SCOPE)
endfunction()

# Reports the includes of aFiles that aTarget may not use. aVisible: the targets whose headers it
# may include; aHeaders: aFiles are the library's headers, which include no third-party header.
function(_kolvane_check_files aTarget aVisible aHeaders)
  foreach(file ${ARGN})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line ${lines})
      if(line MATCHES "\"([^\"]+)/[^\"/]+\"")
        string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" folder)
        set(owners ${_KOLVANE_OWNERS_${folder}})
        set(needed "${CMAKE_MATCH_1}/ (${owners})")
      elseif(line MATCHES "<([^>]+)>")
        set(header ${CMAKE_MATCH_1})
        set(owners)
        foreach(entry ${KOLVANE_THIRD_PARTY_HEADERS})
          string(REGEX REPLACE "=.*" "" prefix ${entry})
          string(FIND "${header}" "${prefix}" at)
          if(at EQUAL 0)
            string(REGEX REPLACE "^[^=]*=" "" owners ${entry})
            string(REPLACE "|" ";" owners ${owners})
            set(needed "<${prefix}...> (${owners})")
            if(aHeaders)
              message(SEND_ERROR "${aTarget}: ${file} includes ${needed}: keep it in the .cpp files")
              set(owners)
            endif()
          endif()
        endforeach()
      else()
        continue()
      endif()
      if(NOT owners)
        continue()
      endif()
      set(found FALSE)
      foreach(owner ${owners})
        if(owner IN_LIST aVisible)
          set(found TRUE)
        endif()
      endforeach()
      if(NOT found AND aHeaders)
        message(SEND_ERROR "${aTarget}: ${file} includes ${needed} without a PUBLIC link to it")
      elseif(NOT found)
        message(SEND_ERROR "${aTarget}: ${file} includes ${needed} without linking it")
      endif()
    endforeach()
  endforeach()
endfunction()

function(kolvane_check_layering)
  _kolvane_targets(${PROJECT_SOURCE_DIR} all)
  # The libraries of each folder, by folder.
  foreach(target ${all})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      get_target_property(dir ${target} SOURCE_DIR)
      file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
      string(MAKE_C_IDENTIFIER "${folder}" folder)
      list(APPEND _KOLVANE_OWNERS_${folder} ${target})
    endif()
  endforeach()
  foreach(target ${all})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    get_target_property(links ${target} LINK_LIBRARIES)
    set(files)
    foreach(source ${sources})
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} OUTPUT_VARIABLE file)
      list(APPEND files ${file})
    endforeach()
    _kolvane_public_closure(visible ${target} ${links})
    _kolvane_check_files(${target} "${visible}" FALSE ${files})
    if(type STREQUAL "STATIC_LIBRARY")
      # A library's headers: those of its .cpp files, or all of its folder when it has the folder
      # to itself.
      file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
      string(MAKE_C_IDENTIFIER "${folder}" folder)
      list(LENGTH _KOLVANE_OWNERS_${folder} libraries)
      if(libraries EQUAL 1)
        file(GLOB headers ${dir}/*.h)
      else()
        set(headers)
        foreach(file ${files})
          string(REGEX REPLACE "\\.cpp$" ".h" header ${file})
          if(EXISTS ${header})
            list(APPEND headers ${header})
          endif()
        endforeach()
      endif()
      _kolvane_public_closure(public ${target})
      _kolvane_check_files(${target} "${public}" TRUE ${headers})
    endif()
  endforeach()
endfunction()
