# Debian packages (make package, through CPack): the libraries, the daemon and its
# tools, the development files, and the reference secd apart, since a handset brings
# its own. Architecture from the compiler's target: amd64 natively, armhf for the ARM
# toolchain. Programs and libraries are stripped, their debugging symbols split into
# -dbgsym packages (.ddeb, by build ID under /usr/lib/debug). The pages are compressed
# and each package gets its copyright and changelog while CPack stages it
# (TftpcPackageStage.cmake); lintian's remaining findings are overridden in the package
# that has them, each with its reason (cmake/lintian/).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tftpclient)
set(CPACK_PACKAGE_VENDOR "tftpClient developers")
set(CPACK_PACKAGE_CONTACT "tftpClient developers <tftpclient@example.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# No summary of its own: each package's description starts with its own synopsis.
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

# The target's own binary tools strip and split (the host's cannot read ARM objects).
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
# Depends computed from what the programs and libraries load (dpkg-shlibdeps) where this
# machine's package database knows the libraries: natively. The handset's libraries are
# not installed here, so its packages name theirs.
set(tftpc_computed_depends OFF)
if(NOT CMAKE_CROSSCOMPILING)
  find_program(TFTPC_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(TFTPC_DPKG_SHLIBDEPS)
    set(tftpc_computed_depends ON)
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ${tftpc_computed_depends})
# This build's own libraries, which no installed package provides yet.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_RPATH})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/TftpcPackageStage.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/TftpcPackageDebug.cmake)
# The libraries and their development files install for several architectures side by
# side (a cross sysroot on a multiarch machine): what they hold outside the multiarch
# folder is the same for every architecture. CPack cannot say so itself.
set(CPACK_TFTPC_MULTIARCH_SAME libtftpclient0 libtftpclient-dev libtftpclient0-dbgsym)
set(CPACK_TFTPC_SOURCE_DIR ${PROJECT_SOURCE_DIR})  # CPack passes only CPACK_ variables on

set(version "${PROJECT_VERSION}")
set(libc "libc6 (>= 2.34)")
set(cxx "libstdc++6 (>= 12), libgcc-s1 (>= 3.5)")
if(tftpc_computed_depends)
  set(libc "")
  set(cxx "")
endif()
macro(tftpc_depends var)
  string(JOIN ", " ${var} ${ARGN})
  string(REGEX REPLACE "(, )+" ", " ${var} "${${var}}")
  string(REGEX REPLACE "^, |, $" "" ${var} "${${var}}")
endmacro()

set(CPACK_DEBIAN_LIBS_PACKAGE_NAME libtftpclient0)
set(CPACK_DEBIAN_LIBS_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBS_DEBUGINFO_PACKAGE ON)
tftpc_depends(CPACK_DEBIAN_LIBS_PACKAGE_DEPENDS "${libc}")
# The loader's cache is rebuilt by dpkg's trigger, once per run; the scripts CPack
# writes to call ldconfig are taken out again (TftpcPackageDebug.cmake).
set(CPACK_DEBIAN_LIBS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_COMPONENT_LIBS_DESCRIPTION "client libraries of the tftpClient fetch daemon
The secd request client (libsecd_reqApi), the fetch client call
(libfetch_client) and their common support (libsecd_common: tagged
logging, last-error record, socket helpers), with libvexa and libwlan,
the stand-ins for the handset's platform libraries. On 32-bit ARM
(armhf) they need ARMv7-A with VFPv3-D16 at least: Cortex-A7, A8, A9,
A15 and later run them, ARMv6 and older do not.")

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME tftpclient)
set(CPACK_DEBIAN_DAEMON_DEBUGINFO_PACKAGE ON)
tftpc_depends(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "libtftpclient0 (= ${version})" "${libc}" "${cxx}")
set(CPACK_DEBIAN_DAEMON_PACKAGE_RECOMMENDS "tftpclient-secd (= ${version}), tftpd-hpa")
set(CPACK_COMPONENT_DAEMON_DESCRIPTION "file-fetch daemon of an embedded Linux handset
The daemon tftpClient fetches files over TFTP for local processes, has
signed ones verified by secd and fails over between two servers. With it
come the transfer program tftp, the requester tftpfetch, secd-request,
the simulated handset handset-sandbox and handset-up, which brings up a
development handset; platform.conf(5), init examples, bash completion.
On 32-bit ARM (armhf) the programs need ARMv7-A with VFPv3-D16 at least,
as Debian armhf does: Cortex-A7, A8, A9, A15 and later run them, ARMv6
and older do not.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtftpclient-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libtftpclient0 (= ${version})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "development files of the tftpClient client libraries
C headers, link names, pkg-config files and CMake packages of the
tftpClient libraries and the handset platform stand-ins, in the
multiarch library folder, so a cross sysroot can hold them.")

set(CPACK_DEBIAN_SECD_PACKAGE_NAME tftpclient-secd)
set(CPACK_DEBIAN_SECD_DEBUGINFO_PACKAGE ON)
set(ssl "")
if(NOT tftpc_computed_depends)
  set(ssl "libssl3 (>= 3.0.0)")
endif()
tftpc_depends(CPACK_DEBIAN_SECD_PACKAGE_DEPENDS "libtftpclient0 (= ${version})" "${ssl}" "${libc}" "${cxx}")
set(CPACK_COMPONENT_SECD_DESCRIPTION "reference security daemon secd for tftpClient
secd, the reference security daemon of the simulated handset (OpenSSL
3), and secd-tool for its keys, signed and encrypted files and trust
lists.")

set(CPACK_COMPONENTS_ALL libs daemon dev)
if(TARGET secd)
  list(APPEND CPACK_COMPONENTS_ALL secd)
endif()
include(CPack)
