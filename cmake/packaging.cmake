# The Debian package: what `cmake --install` puts where, and CPack's DEB generator over it.
# scripts/package configures a release build with this and runs cpack.
#
# Layout: the binary in /usr/bin, the unit in /lib/systemd/system, the configuration under
# /etc/panos-device-exporter (the env file root-only, both files conffiles), the alerting rules,
# the Prometheus example and the dashboard under /usr/share/panos-device-exporter, the manual
# page, and the copyright file and changelog under /usr/share/doc.

# Installing (and so packaging) needs only the exporter and the documents built, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(PDE_PACKAGE_NAME panos-device-exporter)
set(PDE_PACKAGE_MAINTAINER "panos-device-exporter maintainers <maintainers@panos-device-exporter.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(PDE_PACKAGE_REVISION 1 CACHE STRING "Debian revision of the package (the part after the dash)")
set(pde_doc_dir share/doc/${PDE_PACKAGE_NAME})
set(pde_share_dir share/${PDE_PACKAGE_NAME})

install(TARGETS panos_device_exporter RUNTIME DESTINATION bin)
install(FILES deploy/systemd/panos-device-exporter.service DESTINATION /lib/systemd/system)
# The env file holds the Panorama password.
install(FILES deploy/systemd/env.example DESTINATION /etc/${PDE_PACKAGE_NAME} RENAME env
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES deploy/systemd/web.example.yml deploy/systemd/targets.example.yml
  DESTINATION /etc/${PDE_PACKAGE_NAME})
install(FILES deploy/prometheus/alerts.yml deploy/prometheus/alerts_test.yml
              deploy/prometheus/prometheus.example.yml deploy/grafana/panos-fleet.json
        DESTINATION ${pde_share_dir})
install(FILES deploy/debian/copyright DESTINATION ${pde_doc_dir})

# Debian wants manual pages and changelogs compressed, and reproducibly so (no name, no time).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(pde_man_gz ${PROJECT_BINARY_DIR}/package/panos_device_exporter.8.gz)
set(pde_changelog ${PROJECT_BINARY_DIR}/package/changelog.Debian)
set(PDE_PACKAGE_VERSION ${PROJECT_VERSION}-${PDE_PACKAGE_REVISION})
string(TIMESTAMP pde_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(deploy/debian/changelog.in ${pde_changelog} @ONLY)
add_custom_command(
  OUTPUT ${pde_man_gz} ${pde_changelog}.gz
  COMMAND ${GZIP_PROGRAM} -9nc ${PROJECT_SOURCE_DIR}/deploy/man/panos_device_exporter.8 > ${pde_man_gz}
  COMMAND ${GZIP_PROGRAM} -9nc ${pde_changelog} > ${pde_changelog}.gz
  DEPENDS deploy/man/panos_device_exporter.8 ${pde_changelog}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  VERBATIM)
add_custom_target(package_documents ALL DEPENDS ${pde_man_gz} ${pde_changelog}.gz)
install(FILES ${pde_man_gz} DESTINATION share/man/man8)
install(FILES ${pde_changelog}.gz DESTINATION ${pde_doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PDE_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "${PDE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prometheus exporter for firewalls managed by Panorama")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PDE_PACKAGE_REVISION})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Panorama's certificate is verified against the system's roots.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# The extended description; the summary above is its first line.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Asks a Panorama management server, on every scrape, for the inventory and\n"
       "the health figures of all the firewalls it manages, and serves them as\n"
       "Prometheus metrics: online state, CPU and memory, fans, power supplies,\n"
       "ports, sessions, throughput, high availability and more, one series per\n"
       "firewall and figure.")
# Maintainer scripts with the modes Debian wants (0755), and the configuration as conffiles.
set(pde_control_dir ${PROJECT_BINARY_DIR}/package/control)
foreach(script postinst prerm postrm)
  file(COPY deploy/debian/${script} DESTINATION ${pde_control_dir}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
endforeach()
file(COPY deploy/debian/conffiles DESTINATION ${pde_control_dir})
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${pde_control_dir}/postinst ${pde_control_dir}/prerm ${pde_control_dir}/postrm
    ${pde_control_dir}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
