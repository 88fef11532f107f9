# Debian packages: `cpack -G DEB` in the build directory (configured with
# -DCMAKE_INSTALL_PREFIX=/usr, so that the unit's ExecStart= names the packaged binary).
#   oska-session-service             the service, oska-session-info, unit, user, configuration
#   oska-session-service-test-tools  oska-provision and the simulators, for test benches
# Library dependencies are computed from the binaries (dpkg-shlibdeps).
set(CPACK_PACKAGE_NAME oska-session-service)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "OSKA")
set(CPACK_PACKAGE_CONTACT "OSKA maintainers <oska@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "End-to-end key agreement between a vehicle ECU and its backend")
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
set(CPACK_COMPONENT_SERVICE_DESCRIPTION
    "End-to-end key agreement between a vehicle ECU and its backend\n"
    "Runs an authenticated Diffie-Hellman key agreement with the backend over an MQTT broker,\n"
    "keeps the agreed secrets in an encrypted trust store organised by authentic time, and\n"
    "runs under systemd as its own user. Includes oska-session-info.")
# systemd-sysusers and deb-systemd-helper in the maintainer scripts.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "systemd, init-system-helpers")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME oska-session-service-test-tools)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Test tools for oska-session-service\n"
    "oska-provision (a test PKI and ECU identity), the backend simulator and the\n"
    "authentic-time simulator, for test benches. Not for vehicles.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "openssl")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "mosquitto")

include(CPack)
