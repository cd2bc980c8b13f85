# The parts of the install that make vexa-fieldbus Debian packages and a
# station service: man pages made from docs/, the example station files, the
# systemd unit, logrotate snippet and maintainer scripts, and the CPack
# settings behind `make deb`. Apart from the top-level CMakeLists.txt because
# none of it is needed to build or use the libraries.
#
# Three packages, one CPack component each (docs/packaging.md):
#   service  vexa-link             the station service
#   tools    vexa-fieldbus-tools   regserver, regpoller, vexa-spidev, the dissector
#   dev      libvexa-fieldbus-dev  static libraries, headers, CMake package config

set(VEXA_PACKAGE_MAINTAINER "VEXA Fieldbus Developers <fieldbus@vexa.invalid>" CACHE STRING
  "Maintainer of the Debian packages (name <address>); set it for packages you ship")
# The Debian revision of this version: packaging/changelog.in's first entry
# is "vexa-fieldbus (<version>-<revision>)".
set(VEXA_PACKAGE_REVISION 1)
set(vexa_deb_version ${PROJECT_VERSION}-${VEXA_PACKAGE_REVISION})
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog.in vexa_changelog_top LIMIT_COUNT 1)
if(NOT vexa_changelog_top MATCHES "^vexa-fieldbus \\(${vexa_deb_version}\\) ")
  message(WARNING "packaging/changelog.in opens with '${vexa_changelog_top}', the package is ${vexa_deb_version}: add an entry")
endif()

# Each package's /usr/share/doc/<package>/: copyright and changelog.Debian.gz.
set(vexa_pkg_service vexa-link)
set(vexa_pkg_tools vexa-fieldbus-tools)
set(vexa_pkg_dev libvexa-fieldbus-dev)
find_program(VEXA_GZIP gzip REQUIRED)
set(vexa_pkgdir ${CMAKE_CURRENT_BINARY_DIR}/packaging)
configure_file(packaging/copyright ${vexa_pkgdir}/copyright @ONLY)
configure_file(packaging/changelog.in ${vexa_pkgdir}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${vexa_pkgdir}/changelog.Debian.gz
  COMMAND ${VEXA_GZIP} -n9 -c ${vexa_pkgdir}/changelog.Debian > ${vexa_pkgdir}/changelog.Debian.gz
  DEPENDS ${vexa_pkgdir}/changelog.Debian VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${vexa_pkgdir}/changelog.Debian.gz)
foreach(comp service tools dev)
  install(FILES ${vexa_pkgdir}/copyright ${vexa_pkgdir}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${vexa_pkg_${comp}} COMPONENT ${comp})
endforeach()
# The documents the manual pages refer to that have no page of their own.
install(FILES docs/simulator.md docs/protocol.md docs/status-json.md docs/gateway.md
              docs/modbus-map.md docs/debugging.md docs/fleet.md docs/sparkplug.md docs/web.md docs/iec104.md
              docs/iec104-map.md docs/grid-functions.md
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${vexa_pkg_service} COMPONENT service)
# The commissioning page's pictures, which docs/web.md shows.
install(FILES docs/web/web-1280x800.png docs/web/web-390x844-nodes.png
              docs/web/web-lost-1280x800.png docs/web/web-lost-390x844.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${vexa_pkg_service}/web COMPONENT service)

# --- man pages, from the program documents ------------------------------------
# cmake/manpage.cmake: the document through manpage.awk and go-md2man, a
# proper .TH header and NAME line, gzipped. The station file's page is made
# from docs/config.md.
find_program(VEXA_GO_MD2MAN go-md2man)
find_program(VEXA_AWK NAMES mawk gawk awk)
if(VEXA_GO_MD2MAN AND VEXA_AWK)
  set(vexa_man_pages)
  macro(vexa_man prog section doc comp summary)
    set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${prog}.${section}.gz)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/docs/${doc}.md -DOUT=${page}
              -DPROG=${prog} -DSECTION=${section} "-DSUMMARY=${summary}" -DVERSION=${PROJECT_VERSION}
              -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR} -DMD2MAN=${VEXA_GO_MD2MAN} -DAWK=${VEXA_AWK}
              -DGZIP=${VEXA_GZIP} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/manpage.cmake
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/${doc}.md ${CMAKE_CURRENT_SOURCE_DIR}/cmake/manpage.cmake
              ${CMAKE_CURRENT_SOURCE_DIR}/cmake/manpage.awk
      COMMENT "Manual page ${prog}(${section})" VERBATIM)
    list(APPEND vexa_man_pages ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${comp})
  endmacro()
  vexa_man(vexa-link 1 vexa-link service "")
  vexa_man(vexa-linkctl 1 vexa-linkctl service "")
  vexa_man(vexa-station 5 config service "the station file of vexa-link and vexa-spidev")
  if(TARGET vexa-spidev)
    vexa_man(vexa-spidev 1 vexa-spidev tools "")
  endif()
  if(VEXA_BUILD_TOOLS)
    vexa_man(regserver 1 regserver tools "")
    vexa_man(regpoller 1 regpoller tools "")
  endif()
  add_custom_target(man ALL DEPENDS ${vexa_man_pages})
else()
  message(STATUS "go-md2man not found: no manual pages (Debian package go-md2man)")
endif()

# --- example station files and the service ------------------------------------
install(FILES config/station.xml config/full-station.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vexa-fieldbus COMPONENT service)
# The simulated grid's frequency traces (written by config/traces/make_traces.py).
install(FILES config/traces/step-0.2hz.csv config/traces/ramp-0.5hz-per-s.csv config/traces/gb-2019-08-09.csv
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vexa-fieldbus/traces COMPONENT service)
# The Prometheus rules and the Grafana dashboard (docs/fleet.md).
install(FILES config/prometheus/vexa-link.rules.yml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vexa-fieldbus/prometheus COMPONENT service)
install(FILES config/grafana/vexa-fleet.json DESTINATION ${CMAKE_INSTALL_DATADIR}/vexa-fieldbus/grafana COMPONENT service)
install(FILES packaging/vexa-link@.service DESTINATION lib/systemd/system COMPONENT service)
# /etc is outside any prefix: only the package installs these, never a plain
# `cmake --install --prefix DIR`.
install(FILES packaging/vexa-link.logrotate DESTINATION /etc/logrotate.d RENAME vexa-link
  COMPONENT service EXCLUDE_FROM_ALL)
install(FILES packaging/default DESTINATION /etc/default RENAME vexa-link
  COMPONENT service EXCLUDE_FROM_ALL)
install(DIRECTORY DESTINATION /etc/vexa-fieldbus COMPONENT service EXCLUDE_FROM_ALL)

# --- the packages ---------------------------------------------------------------
set(CPACK_PACKAGE_NAME vexa-fieldbus)
set(CPACK_PACKAGE_VENDOR "VEXA Fieldbus Developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${VEXA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service tools dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VEXA_PACKAGE_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE vexa-fieldbus)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from what each package's programs link (dpkg-shlibdeps): the
# station service libpugixml1v5 and libmodbus5, the tools also libfuse3-3.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME ${vexa_pkg_service})
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION misc)
# logrotate is only suggested: without systemd-sysv its first choice of
# dependency is cron, and cron recommends a mail server.
set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS "logrotate, vexa-fieldbus-tools")
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "station link of a battery energy-storage station
vexa-link runs the SPI link between the station controller and the bus
co-processor that masters the station's EtherCAT field nodes (electrical
acquisition units and converter control units with their power conversion
systems), watches it and serves the station over Modbus TCP. Without a
co-processor it runs against a simulated one, built from the station file.
This package has the program, the systemd unit vexa-link@.service (one
instance a station file in /etc/vexa-fieldbus/), its default options, a
logrotate snippet and two example station files.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${vexa_pkg_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "vexa-link, tshark")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "test tools for the VEXA station link
Tools for testing a station link and the Modbus side around it without a
plant: regserver, a Modbus TCP register server with a fixed map; regpoller,
a Modbus RTU register poller; vexa-spidev, a spidev device node served from
user space through FUSE with a simulated bus co-processor behind it; and a
Wireshark / tshark dissector for the link frames vexa-link captures.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${vexa_pkg_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# find_package(vexa-fieldbus) finds pugixml for the station file reader.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libpugixml-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "libraries of the VEXA station link (development files)
Static libraries, headers and a CMake package config (find_package
vexa-fieldbus, targets vexa::registry, vexa::transmit, vexa::scaling,
vexa::spi, vexa::parsexml, vexa::sim and vexa::capture) for a host program
of its own: the station data model and registry, the link engine, the
scaling to engineering units, the SPI driver, the station file reader, the
simulated bus co-processor and the frame capture.")
include(CPack)
