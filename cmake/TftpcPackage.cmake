# Debian packages (make package, through CPack): the libraries, the daemon and its
# tools, the development files, and the reference secd apart, since a handset brings
# its own. Architecture from the compiler's target: amd64 natively, armhf for the ARM
# toolchain.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tftpclient)
set(CPACK_PACKAGE_VENDOR "tftpClient developers")
set(CPACK_PACKAGE_CONTACT "tftpClient developers <tftpclient@example.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file-fetch daemon of an embedded Linux handset")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(version "${PROJECT_VERSION}")
set(CPACK_DEBIAN_LIBS_PACKAGE_NAME libtftpclient0)
set(CPACK_DEBIAN_LIBS_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBS_PACKAGE_DEPENDS "libc6 (>= 2.34)")
set(CPACK_COMPONENT_LIBS_DESCRIPTION "tftpClient client libraries and platform stand-ins
 libsecd_common (tagged logging, last-error record, socket helpers), libsecd_reqApi (the
 secd request client), libfetch_client (the fetch client call), and libvexa and libwlan,
 the stand-ins for the handset's platform libraries.")

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME tftpclient)
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "libtftpclient0 (= ${version}), libc6 (>= 2.34), libstdc++6, libgcc-s1")
set(CPACK_DEBIAN_DAEMON_PACKAGE_RECOMMENDS "tftpclient-secd (= ${version}), tftpd-hpa")
set(CPACK_COMPONENT_DAEMON_DESCRIPTION "tftpClient file-fetch daemon and its tools
 The daemon tftpClient, the transfer program tftp, the requester tftpfetch,
 secd-request, the simulated handset handset-sandbox and handset-up, which brings up a
 development handset. References platform.conf(5), init examples and bash completion.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtftpclient-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libtftpclient0 (= ${version})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "tftpClient development files
 C headers, pkg-config files and CMake packages of the tftpClient libraries.")

set(CPACK_DEBIAN_SECD_PACKAGE_NAME tftpclient-secd)
set(CPACK_DEBIAN_SECD_PACKAGE_DEPENDS "libtftpclient0 (= ${version}), libssl3, libc6 (>= 2.34), libstdc++6, libgcc-s1")
set(CPACK_COMPONENT_SECD_DESCRIPTION "tftpClient reference security daemon secd
 secd, the reference security daemon of the simulated handset (OpenSSL 3), and
 secd-tool for its keys, signed and encrypted files and trust lists.")

set(CPACK_COMPONENTS_ALL libs daemon dev)
if(TARGET secd)
  list(APPEND CPACK_COMPONENTS_ALL secd)
endif()
include(CPack)
