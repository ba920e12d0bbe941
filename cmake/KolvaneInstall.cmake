# Installation and one Debian package per program.
#
# Each program lives in ${libexec}/kolvane with a link in ${bindir}: its settings are found beside
# the real program file. Kolvane_srv.ini there is a link to the conffile under /etc. The client and
# the runner keep their settings in the user's configuration folder when the program's folder is
# not writable, as it is not once installed.
include(GNUInstallDirs)

set(KOLVANE_PROGRAM_DIR ${CMAKE_INSTALL_LIBEXECDIR}/kolvane)
# The unit, the link beside the server and the package scripts all name this folder.
set(KOLVANE_ETC_DIR /etc/kolvane)
set(_links ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${_links})

# name -> component
set(_programs Kolvane_srv=server Kolvane_client=client Kolvane_run=run)
foreach(entry ${_programs})
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 program)
  list(GET pair 1 component)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${KOLVANE_PROGRAM_DIR} COMPONENT ${component})
    file(RELATIVE_PATH _target ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBEXECDIR}/kolvane/${program})
    file(CREATE_LINK ${_target} ${_links}/${program} SYMBOLIC)
    install(FILES ${_links}/${program} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  endif()
endforeach()

if(TARGET Kolvane_srv)
  file(CREATE_LINK ${KOLVANE_ETC_DIR}/Kolvane_srv.ini ${_links}/Kolvane_srv.ini SYMBOLIC)
  install(FILES ${_links}/Kolvane_srv.ini DESTINATION ${KOLVANE_PROGRAM_DIR} COMPONENT server)
  install(FILES packaging/Kolvane_srv.ini DESTINATION ${KOLVANE_ETC_DIR} COMPONENT server)
  install(FILES packaging/kolvane-srv.service DESTINATION lib/systemd/system COMPONENT server)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kolvane-srv COMPONENT server)
endif()
if(TARGET Kolvane_client)
  install(FILES packaging/kolvane-client.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT client)
  # The icon comes from the Adwaita icon theme (CC BY-SA 3.0).
  install(FILES /usr/share/icons/Adwaita/48x48/places/network-server.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps RENAME kolvane-client.png
          COMPONENT client)
endif()
if(TARGET Kolvane_run)
  install(FILES docs/kolvane-run.service docs/kolvane-run.timer
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kolvane-run/examples COMPONENT run)
endif()

# ---- Debian packages (scripts/package) -------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kolvane)
set(CPACK_PACKAGE_VENDOR "Kolvane")
set(CPACK_PACKAGE_CONTACT "Kolvane maintainers <kolvane@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server client run)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION database)

set(_sql_drivers "libqt6sql6-sqlite, libqt6sql6-psql, libqt6sql6-mysql, libqt6sql6-ibase")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kolvane-srv)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "Kolvane replication server\n Receives packets of table rows over HTTP and writes them into the destination database.")
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser, ${_sql_drivers}, libqt6sql6-odbc, tdsodbc")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/srv/postinst ${CMAKE_SOURCE_DIR}/packaging/srv/prerm
    ${CMAKE_SOURCE_DIR}/packaging/srv/postrm ${CMAKE_SOURCE_DIR}/packaging/srv/conffiles)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME kolvane-client)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "Kolvane replication client\n A window to set up the connections, choose the tables and replicate them through Kolvane_srv.")
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "${_sql_drivers}")

set(CPACK_DEBIAN_RUN_PACKAGE_NAME kolvane-run)
set(CPACK_COMPONENT_RUN_DESCRIPTION "Kolvane unattended replication run\n Replicates the tables chosen with Kolvane_client from the command line, for nightly runs.")
set(CPACK_DEBIAN_RUN_PACKAGE_DEPENDS "${_sql_drivers}")

include(CPack)
