# The Debian packages: `cpack -G DEB` in a build folder makes one package a
# component of what `cmake --install` installs:
#   vorn         the programs, their man pages (gzipped) and the bash completion
#   libvorn0     libvorn.so.0, with its shlibs (dpkg-shlibdeps finds it there)
#   libvorn-dev  the header, the libvorn.so link, libvorn.a, vorn.pc and the
#                CMake package
#   vorn-phone   the emulated phone and its sample folder
# each with /usr/share/doc/PACKAGE/copyright and changelog.gz. The library
# lands in the multiarch folder when the build was configured with
# CMAKE_INSTALL_PREFIX=/usr (GNUInstallDirs gives lib/<triplet> then), as
# scripts/package does. The dependencies come from dpkg-shlibdeps.
include_guard(GLOBAL)

# One completion file serves the programs; bash-completion looks a
# command's file up by the command's name.
foreach(program vorn_ls vorn_get vorn_put vorn_rm vorn_mkdir vorn_mv vorn_cp vorn_info vorn_mount
    vorn_backup vorn_restore vorn_contacts)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/vorn
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program}
    COMPONENT programs)
endforeach()

# The maintainer of the packages built; the default names no mailbox (the
# reserved .invalid domain) until one is given.
set(VORN_PACKAGE_MAINTAINER "The vorn developers <maintainers@vorn.invalid>" CACHE STRING
  "The Maintainer of the Debian packages")
set(vorn_maintainer "${VORN_PACKAGE_MAINTAINER}")
set(vorn_components programs library development phone)
set(vorn_package_programs vorn)
set(vorn_package_library libvorn0)
set(vorn_package_development libvorn-dev)
set(vorn_package_phone vorn-phone)

# Every package's copyright and changelog (gzip -9n: the same bytes on
# every build), made at configure time.
set(vorn_doc ${PROJECT_BINARY_DIR}/package-doc)
string(TIMESTAMP vorn_date "%a, %d %b %Y 00:00:00 +0000" UTC)
string(TIMESTAMP vorn_year "%Y" UTC)
foreach(component ${vorn_components})
  set(package ${vorn_package_${component}})
  file(MAKE_DIRECTORY ${vorn_doc}/${package})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${vorn_doc}/${package}/copyright @ONLY)
  file(WRITE ${vorn_doc}/${package}/changelog
    "${package} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
    "  * Built from the vorn sources with CPack.\n\n"
    " -- ${vorn_maintainer}  ${vorn_date}\n")
  execute_process(COMMAND ${VORN_GZIP} -9nf ${vorn_doc}/${package}/changelog)
  install(FILES ${vorn_doc}/${package}/copyright ${vorn_doc}/${package}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${vorn_components})
set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${vorn_maintainer}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME vorn)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
  "files of a mobile phone over a serial line or Bluetooth (OBEX)
Console programs that list, fetch, send, delete and make the files of a
mobile phone attached to a serial line, switched into OBEX mode with AT
commands, or reached over Bluetooth or TCP; vorn_mount shows them as a
folder (FUSE).")
# vorn_mount links libfuse3 (found by shlibdeps) and needs fusermount3 to
# mount as a user and to unmount.
if(TARGET vorn_mount)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "fuse3")
endif()

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libvorn0)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
  "library for the files of a mobile phone over OBEX
libvorn reaches a mobile phone's files over a serial line, Bluetooth or
TCP: the AT dialogue into OBEX mode, folder listings, fetching, sending,
deleting and making folders. This package holds the shared library.")
# The shlibs file (only libvorn0 holds a shared library), and ldconfig by
# its trigger rather than by maintainer scripts of CPack's.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/triggers
  ${PROJECT_SOURCE_DIR}/cmake/deb/postinst ${PROJECT_SOURCE_DIR}/cmake/deb/postrm)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvorn-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libvorn0 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "library for the files of a mobile phone over OBEX - development files
libvorn reaches a mobile phone's files over a serial line, Bluetooth or
TCP. This package holds the header, the static library, the pkg-config
file and the CMake package.")

set(CPACK_DEBIAN_PHONE_PACKAGE_NAME vorn-phone)
set(CPACK_DEBIAN_PHONE_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PHONE_DESCRIPTION
  "emulated mobile phone for trying and testing OBEX programs
vorn_phone plays a mobile phone on a pseudo-terminal or TCP and serves a
copy of its sample folder over OBEX, as strict as a real phone: for trying
the vorn programs without a phone, and for testing programs that use
libvorn.")
include(CPack)
