# The program's version: the latest entry of deploy/package/changelog, read once for the build
# information the program shows (alert_client_build_info) and for its Debian package.
set(ALERT_PACKAGE_DIR ${PROJECT_SOURCE_DIR}/deploy/package)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ALERT_PACKAGE_DIR}/changelog)
file(STRINGS ${ALERT_PACKAGE_DIR}/changelog ALERT_PACKAGE_HEADING LIMIT_COUNT 1)
if(NOT ALERT_PACKAGE_HEADING MATCHES "^alert-client \\(([^)]+)\\)")
  message(FATAL_ERROR "deploy/package/changelog: the first line names no version")
endif()
set(ALERT_PACKAGE_VERSION ${CMAKE_MATCH_1})
