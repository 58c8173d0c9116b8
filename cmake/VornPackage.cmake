# The Debian package: `cpack -G DEB` in a build folder makes vorn_<version>_<arch>.deb
# with what `cmake --install` installs (the programs, vorn_mount among them, libvorn static and
# shared, its header, vorn.pc, the CMake package, the man pages) and the
# bash completion; its dependencies come from dpkg-shlibdeps.
include_guard(GLOBAL)

# One completion file serves the six programs; bash-completion looks a
# command's file up by the command's name.
foreach(program vorn_ls vorn_get vorn_put vorn_rm vorn_mkdir vorn_mount)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/vorn
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The vorn developers <vorn@invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "files of a mobile phone over a serial line (OBEX): ls, get, put, rm, mkdir, mount")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Console programs that list, fetch, send, delete and make the files of a\n mobile phone attached to a serial line, switched into OBEX mode with\n AT commands, vorn_mount which shows them as a folder (FUSE), and the\n library libvorn they are built on.")
# vorn_mount links libfuse3 (found by shlibdeps) and needs fusermount3 to
# mount as a user and to unmount.
if(TARGET vorn_mount)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libvorn.so lies in the package itself: shlibdeps looks for it there.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
