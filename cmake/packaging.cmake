# The parts of the install that make vexa-fieldbus a Debian package and a
# station service: man pages made from docs/, the example station files, the
# systemd unit and logrotate snippet, and the CPack settings behind `make deb`.
# Apart from the top-level CMakeLists.txt because none of it is needed to
# build or use the libraries.

# --- man pages, from the program documents ------------------------------------
# docs/vexa-link.md is already laid out as a manual page; the two tools' pages
# get the NAME section a manual page opens with from their title line.
find_program(VEXA_GO_MD2MAN go-md2man)
if(VEXA_GO_MD2MAN)
  set(vexa_man_pages)
  foreach(prog vexa-link regserver regpoller)
    set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${prog}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/docs/${prog}.md -DOUT=${page}
              -DPROG=${prog} -DMD2MAN=${VEXA_GO_MD2MAN}
              -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/manpage.cmake
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/${prog}.md ${CMAKE_CURRENT_SOURCE_DIR}/cmake/manpage.cmake
      COMMENT "Manual page ${prog}(1)" VERBATIM)
    list(APPEND vexa_man_pages ${page})
  endforeach()
  add_custom_target(man ALL DEPENDS ${vexa_man_pages})
  install(FILES ${vexa_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "go-md2man not found: no manual pages (Debian package go-md2man)")
endif()

# --- example station files and the service ------------------------------------
install(FILES config/station.xml config/full-station.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vexa-fieldbus)
install(FILES packaging/vexa-link@.service DESTINATION lib/systemd/system COMPONENT service)
# /etc is outside any prefix: only the package installs these, never a plain
# `cmake --install --prefix DIR`.
install(FILES packaging/vexa-link.logrotate DESTINATION /etc/logrotate.d RENAME vexa-link
  COMPONENT service EXCLUDE_FROM_ALL)
install(FILES packaging/default DESTINATION /etc/default RENAME vexa-link
  COMPONENT service EXCLUDE_FROM_ALL)
install(DIRECTORY DESTINATION /etc/vexa-fieldbus COMPONENT service EXCLUDE_FROM_ALL)

# --- the package ----------------------------------------------------------------
set(CPACK_PACKAGE_NAME vexa-fieldbus)
set(CPACK_PACKAGE_VENDOR "vexa-fieldbus")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "The station link vexa-link with the simulated bus co-processor, the Modbus test tools regserver and regpoller, and the libraries, headers and CMake package config for a host program.")
set(CPACK_PACKAGE_CONTACT "vexa-fieldbus developers <vexa-fieldbus@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# libpugixml1v5, libmodbus5 and the C++ runtime, from what the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
# A host program's find_package(vexa-fieldbus) needs pugixml's package config.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libpugixml-dev")
# One package holding every component, the /etc files among them.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified service)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles)
include(CPack)
