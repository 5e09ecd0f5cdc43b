# Settings shared by every target the project builds itself. Warnings stay private:
# nothing here reaches a project that consumes quorvex.
function(quorvex_setup_target target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion)
  if(QUORVEX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A library layer: target quorvex_<name>, exported and aliased as quorvex::<EXPORT_NAME>.
# INCLUDE_ROOT is the folder that holds the layer's quorvex/ header folder, so every
# header is included as <quorvex/...> both in the tree and once installed.
function(quorvex_add_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXPORT_NAME;INCLUDE_ROOT" "SOURCES;HEADERS;LINKS")
  set(target quorvex_${name})
  add_library(${target} ${arg_SOURCES})
  add_library(quorvex::${arg_EXPORT_NAME} ALIAS ${target})
  # libquorvex for the library itself, libquorvex_<layer> for the layers under it.
  if(name STREQUAL "quorvex")
    set(output quorvex)
  else()
    set(output ${target})
  endif()
  # Position-independent, so that the static libraries can go into a user's shared object.
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${arg_EXPORT_NAME} OUTPUT_NAME ${output}
                                             POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${arg_INCLUDE_ROOT}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS ${arg_INCLUDE_ROOT} FILES ${arg_HEADERS})
  target_link_libraries(${target} PUBLIC ${arg_LINKS})
  quorvex_setup_target(${target})
endfunction()
