# Debian packages: `cpack -G DEB` in the build directory (configured with
# -DCMAKE_INSTALL_PREFIX=/usr, so that the unit's ExecStart= names the packaged binary).
#   oska-session-service             the service, oska-session-info, unit, user, configuration
#   oska-session-service-test-tools  oska-provision and the simulators, for test benches
# Library dependencies are computed from the binaries (dpkg-shlibdeps).
set(CPACK_PACKAGE_NAME oska-session-service)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "OSKA")
set(CPACK_PACKAGE_CONTACT "OSKA maintainers <oska-maintainers@example.org>")
# Each package's description is one string: its synopsis, then the extended description with
# lines of at most 80 characters (CPack indents them by one space). No
# CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it in front of every package's text, so
# that both packages had the same synopsis and the service's appeared twice.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The executables ship stripped; the debug information taken out of them ships beside them
# as <package>-dbgsym_<version>_<arch>.ddeb, for symbolising crash reports from the field.
# (CPack's own CPACK_STRIP_FILES would strip before the split and leave no debug package.)
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_COMPONENTS_ALL service tools)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME oska-session-service)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION "End-to-end key agreement between a vehicle ECU and its backend
Runs an authenticated Diffie-Hellman key agreement with the backend over an
MQTT broker, keeps the agreed secrets in an encrypted trust store organised by
authentic time, and runs under systemd as its own user. Includes
oska-session-info.")
# systemd-sysusers and deb-systemd-helper in the maintainer scripts. init-system-helpers is
# essential and so named only with a version: that of Debian 12, which the package is built
# and tested on.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "systemd, init-system-helpers (>= 1.65)")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME oska-session-service-test-tools)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Test PKI maker and simulators for oska-session-service benches
oska-provision (a test PKI and ECU identity), the backend simulator and the
authentic-time simulator, for test benches. Not for vehicles.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "openssl")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "mosquitto")

# CPack lists the debug packages' files in their md5sums under the absolute path of its
# staging folder, and gives them no doc folder; the script rebuilds each .ddeb with relative
# paths and the folder linked to that of the package it belongs to, as Debian's own debug
# packages have it.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/OskaDebugPackageFix.cmake)

include(CPack)
