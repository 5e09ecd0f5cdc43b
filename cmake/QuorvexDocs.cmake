# The `docs` target: Doxygen over exactly the headers quorvex/package.hpp includes, with the
# README as the main page, failing on any public declaration left undocumented.
file(STRINGS ${PROJECT_SOURCE_DIR}/source/quorvex/package.hpp includes REGEX "^#include \"quorvex/")
set(QUORVEX_DOCS_INPUT "")
foreach(line ${includes})
  string(REGEX REPLACE "^#include \"quorvex/(.*)\"$" "\\1" header "${line}")
  foreach(root platform framing source ${PROJECT_BINARY_DIR}/generated)
    if(IS_ABSOLUTE ${root})
      set(candidate ${root}/quorvex/${header})
    else()
      set(candidate ${PROJECT_SOURCE_DIR}/${root}/quorvex/${header})
    endif()
    if(EXISTS ${candidate})
      string(APPEND QUORVEX_DOCS_INPUT " ${candidate}")
    endif()
  endforeach()
endforeach()
string(APPEND QUORVEX_DOCS_INPUT " ${PROJECT_SOURCE_DIR}/source/quorvex/package.hpp")
# The README is the reference's main page.
set(QUORVEX_DOCS_MAINPAGE ${PROJECT_SOURCE_DIR}/README.md)
string(APPEND QUORVEX_DOCS_INPUT " ${QUORVEX_DOCS_MAINPAGE} ${PROJECT_SOURCE_DIR}/CHANGELOG.md")
foreach(page benchmarks connections reliability)
  string(APPEND QUORVEX_DOCS_INPUT " ${PROJECT_SOURCE_DIR}/docs/${page}.md")  # pages the README links to
endforeach()
set(QUORVEX_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
add_custom_target(docs
  COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/Doxyfile
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "API reference in ${QUORVEX_DOCS_DIR}/html"
  VERBATIM)
