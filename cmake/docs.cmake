# Manual pages: each page is written once in reStructuredText (doc/*.rst) and
# turned into a manual page and an HTML page by the docutils tools. The tools
# run on the build machine, so the cross build makes the same pages.
#
# Defines: KORVO_DOCS_FOUND (ON/OFF), KORVO_MAN_PAGES (the generated .1/.5
# files), KORVO_HTML_FILES (the generated .html files, in doc/html of the
# build tree) and, when the tools are found, the target korvo_docs (in ALL).

set(KORVO_DOC_SOURCES korvo.1.rst korvod.conf.5.rst)

# The cross build searches its own root for libraries only; these are host
# tools either way.
find_program(KORVO_RST2MAN NAMES rst2man NO_CMAKE_FIND_ROOT_PATH)
find_program(KORVO_RST2HTML5 NAMES rst2html5 NO_CMAKE_FIND_ROOT_PATH)

set(KORVO_MAN_PAGES "")
set(KORVO_HTML_FILES "")
if(NOT KORVO_RST2MAN OR NOT KORVO_RST2HTML5)
  message(STATUS "korvo: python3-docutils not found; manual pages are not built")
  set(KORVO_DOCS_FOUND OFF)
  return()
endif()
set(KORVO_DOCS_FOUND ON)

set(korvo_doc_out "${CMAKE_BINARY_DIR}/doc")
file(MAKE_DIRECTORY "${korvo_doc_out}/html")
foreach(source ${KORVO_DOC_SOURCES})
  set(input "${CMAKE_SOURCE_DIR}/doc/${source}")
  if(NOT EXISTS "${input}")
    # Each page has its own author; a page not written yet is left out and
    # the install test names it.
    message(WARNING "korvo: doc/${source} is missing; its manual page is not built")
    continue()
  endif()
  string(REGEX REPLACE "\\.rst$" "" page "${source}")
  set(man "${korvo_doc_out}/${page}")
  set(html "${korvo_doc_out}/html/${page}.html")
  # --halt=warning: a markup warning is a fault in the page and fails the
  # build. Each tool writes a temporary file that is renamed only when it
  # succeeded, so a halted run never leaves a page that looks finished.
  add_custom_command(
    OUTPUT "${man}"
    COMMAND "${KORVO_RST2MAN}" --halt=warning "${input}" "${man}.tmp"
    COMMAND "${CMAKE_COMMAND}" -E rename "${man}.tmp" "${man}"
    DEPENDS "${input}"
    COMMENT "Manual page ${page}"
    VERBATIM)
  add_custom_command(
    OUTPUT "${html}"
    COMMAND "${KORVO_RST2HTML5}" --halt=warning "${input}" "${html}.tmp"
    COMMAND "${CMAKE_COMMAND}" -E rename "${html}.tmp" "${html}"
    DEPENDS "${input}"
    COMMENT "HTML page ${page}.html"
    VERBATIM)
  list(APPEND KORVO_MAN_PAGES "${man}")
  list(APPEND KORVO_HTML_FILES "${html}")
endforeach()

add_custom_target(korvo_docs ALL DEPENDS ${KORVO_MAN_PAGES} ${KORVO_HTML_FILES})
