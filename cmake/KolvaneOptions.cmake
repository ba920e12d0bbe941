set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_AUTOMOC OFF)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

option(KOLVANE_BUILD_TESTS "Build the test programs" ON)
option(KOLVANE_BUILD_BENCH "Build the benchmarks" OFF)
option(KOLVANE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KOLVANE_WERROR "Treat warnings as errors" OFF)

add_compile_options(-Wall -Wextra)
if(KOLVANE_WERROR)
  add_compile_options(-Werror)
endif()

if(KOLVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Library helper: every library exposes its headers relative to the repository root, the one
# include root of the tree ("common/json/json.h"). PUBLIC lists what the library's headers need,
# PRIVATE what only its .cpp files use, so a third-party library reaches no further than the code
# that calls it. PRIVATE_HEADERS names headers that only the library's own .cpp files include; they
# may include what those files may (see KolvaneLayering.cmake).
function(kolvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PRIVATE_HEADERS;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  set_property(TARGET ${name} PROPERTY KOLVANE_PRIVATE_HEADERS ${ARG_PRIVATE_HEADERS})
endfunction()
