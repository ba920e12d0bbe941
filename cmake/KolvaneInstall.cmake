# Installation. The Debian packages (debian/, built by scripts/package) take their files from here.
#
# Each program lives in ${libexec}/kolvane with a link in ${bindir}: its settings are found beside
# the real program file. Kolvane_srv.ini there is a link to /etc/kolvane/Kolvane_srv.ini, which the
# package generates from the template in ${datadir}/kolvane-srv at its first configuration (it
# holds a random password, so it is never shipped as a file of its own). The client and the runner
# keep their settings in the user's configuration folder when the program's folder is not
# writable, as it is not once installed.
include(GNUInstallDirs)

set(KOLVANE_PROGRAM_DIR ${CMAKE_INSTALL_LIBEXECDIR}/kolvane)
# The unit, the link beside the server and the package scripts all name this folder.
set(KOLVANE_ETC_DIR /etc/kolvane)
# Relative folders are taken below the prefix. The Debian build names /lib/systemd/system, where
# its tools look for system units.
set(KOLVANE_SYSTEMD_SYSTEM_DIR lib/systemd/system CACHE STRING "Folder of the server's system unit")
set(KOLVANE_SYSTEMD_USER_DIR lib/systemd/user CACHE STRING "Folder of the nightly run's user units")
set(_links ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${_links})

# name -> component, manual section
set(_programs Kolvane_srv=server=8 Kolvane_client=client=1 Kolvane_run=run=1)
foreach(entry ${_programs})
  string(REPLACE "=" ";" fields ${entry})
  list(GET fields 0 program)
  list(GET fields 1 component)
  list(GET fields 2 section)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${KOLVANE_PROGRAM_DIR} COMPONENT ${component})
    file(RELATIVE_PATH _target ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBEXECDIR}/kolvane/${program})
    file(CREATE_LINK ${_target} ${_links}/${program} SYMBOLIC)
    install(FILES ${_links}/${program} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
    install(FILES docs/man/${program}.${section} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT ${component})
  endif()
endforeach()

if(TARGET Kolvane_srv)
  file(CREATE_LINK ${KOLVANE_ETC_DIR}/Kolvane_srv.ini ${_links}/Kolvane_srv.ini SYMBOLIC)
  install(FILES ${_links}/Kolvane_srv.ini DESTINATION ${KOLVANE_PROGRAM_DIR} COMPONENT server)
  install(FILES packaging/Kolvane_srv.ini DESTINATION ${CMAKE_INSTALL_DATADIR}/kolvane-srv COMPONENT server)
  install(FILES packaging/kolvane-srv.service DESTINATION ${KOLVANE_SYSTEMD_SYSTEM_DIR} COMPONENT server)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kolvane-srv COMPONENT server)
endif()
if(TARGET Kolvane_client)
  install(FILES packaging/kolvane-client.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT client)
  # From the Adwaita icon theme; its licence is in debian/copyright.
  install(FILES packaging/kolvane-client.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps
          COMPONENT client)
endif()
if(TARGET Kolvane_run)
  install(FILES packaging/kolvane-run.service packaging/kolvane-run.timer
          DESTINATION ${KOLVANE_SYSTEMD_USER_DIR} COMPONENT run)
endif()
