# The Debian package of the program for a site (`make package`, CPack's DEB generator): the program
# under /opt/alert-client with its key and log folders, the systemd unit, the example environment
# file as a conffile, the documentation with the alerting rules as an example, and the maintainer
# scripts of deploy/package, which make the system user `alert-client`, stop the service on
# removal and upgrade, start it again after an upgrade when it was running, and never enable or
# start it on a first installation. The version is the latest entry of deploy/package/changelog.
# ALERT_PACKAGE_DIR and ALERT_PACKAGE_VERSION come from cmake/version.cmake.
# Debian wants the changelog compressed at the highest level, without a time stamp.
set(ALERT_PACKAGE_CHANGELOG ${CMAKE_BINARY_DIR}/package/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
execute_process(COMMAND gzip -9 -n -c ${ALERT_PACKAGE_DIR}/changelog
                OUTPUT_FILE ${ALERT_PACKAGE_CHANGELOG} COMMAND_ERROR_IS_FATAL ANY)

install(TARGETS alert-client RUNTIME DESTINATION opt/alert-client)
# A stripped program without the sections nothing reads at run time (the compilers' .comment
# stamps), as Debian's own packages are stripped; CPack's strip (CPACK_STRIP_FILES) leaves them.
install(CODE "set(ALERT_OBJCOPY \"${CMAKE_OBJCOPY}\")")
install(CODE [[
if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND ${ALERT_OBJCOPY} --remove-section=.comment --remove-section=.note
                          $ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/opt/alert-client/alert-client
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
]])
install(DIRECTORY DESTINATION opt/alert-client/keys)
install(DIRECTORY DESTINATION opt/alert-client/log)
install(FILES deploy/alert-client.service DESTINATION lib/systemd/system)
install(FILES deploy/alert-client.env DESTINATION etc/alert-client)
install(FILES README.md docs/ha.md docs/security.md ${ALERT_PACKAGE_DIR}/copyright
              ${ALERT_PACKAGE_CHANGELOG}
        DESTINATION usr/share/doc/alert-client)
install(FILES deploy/prometheus/alert-client.rules.yml
        DESTINATION usr/share/doc/alert-client/examples)
# The lintian tags that stay, each with its reason (also in the README).
install(FILES ${ALERT_PACKAGE_DIR}/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME alert-client)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME alert-client)
set(CPACK_PACKAGE_VERSION ${ALERT_PACKAGE_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "on-site alert client paging employees by SMS")
# Lines of at most 80 characters, as Debian asks.
set(CPACK_PACKAGE_DESCRIPTION
    "A long-running service that takes the alerts raised by field units over MQTT,
stores them in PostgreSQL, pages the responsible employees by SMS with an
acknowledgement code, re-pages and escalates, routes SMS replies, and offers
employees a small web portal. It runs under systemd (notify, watchdog) as the
system user alert-client, from /opt/alert-client.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Corvanta site operations <site-ops@corvanta.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${ALERT_PACKAGE_DIR}/conffiles ${ALERT_PACKAGE_DIR}/postinst
                                       ${ALERT_PACKAGE_DIR}/prerm ${ALERT_PACKAGE_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
