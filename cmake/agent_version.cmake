# The agent's version, one text for the program, its reports and its Debian
# package: the version of the first entry of debian/changelog, unless the
# cache variable ORVEXA_AGENT_VERSION names another (a second package for an
# upgrade, say). The self-update compares the build number after the one
# hyphen, so the text must have that form.
#
# Makes ${CMAKE_BINARY_DIR}/generated/orvexa_agent_version.h (the macro
# ORVEXA_AGENT_VERSION_TEXT; rewritten only when the text changes, so only
# its includers build again) and ${CMAKE_BINARY_DIR}/agent-version (for the
# packaging).
set(ORVEXA_AGENT_VERSION "" CACHE STRING
    "The agent's version (major.minor.patch-build); empty: the first entry of debian/changelog")

set(_changelog ${CMAKE_SOURCE_DIR}/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_changelog})
if(ORVEXA_AGENT_VERSION)
  set(ORVEXA_AGENT_VERSION_TEXT "${ORVEXA_AGENT_VERSION}")
else()
  file(STRINGS ${_changelog} _first LIMIT_COUNT 1)
  if(NOT _first MATCHES "^[a-z0-9.+-]+ \\(([^)]+)\\)")
    message(FATAL_ERROR "${_changelog}: the first line names no version: ${_first}")
  endif()
  set(ORVEXA_AGENT_VERSION_TEXT "${CMAKE_MATCH_1}")
endif()
if(NOT ORVEXA_AGENT_VERSION_TEXT MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+-[0-9]+$")
  message(FATAL_ERROR "agent version \"${ORVEXA_AGENT_VERSION_TEXT}\" is not major.minor.patch-build")
endif()
message(STATUS "Agent version: ${ORVEXA_AGENT_VERSION_TEXT}")

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/orvexa_agent_version.h CONTENT
     "// Made by the build from debian/changelog or ORVEXA_AGENT_VERSION.\n#pragma once\n#define ORVEXA_AGENT_VERSION_TEXT \"${ORVEXA_AGENT_VERSION_TEXT}\"\n")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/agent-version CONTENT "${ORVEXA_AGENT_VERSION_TEXT}\n")
