# What a package holds beside the executable, and the Debian package itself (cpack -G DEB, which
# scripts/package runs on a finished build: the package is made from the objects the build
# already has, never compiled a second time).
#
# Install layout (below the prefix, /usr in the package):
#   bin/parlix                                        stripped in the package
#   share/applications/com.parlix.app.desktop         (CMakeLists.txt)
#   share/icons/hicolor/<N>x<N>/apps/com.parlix.app.png and scalable/apps/com.parlix.app.svg
#   share/metainfo/com.parlix.app.metainfo.xml        what software centres list
#   share/man/man1/parlix.1.gz
#   share/doc/parlix/copyright, changelog.gz, README.md.gz
#   lib/udev/rules.d/70-parlix-uinput.rules           (CMakeLists.txt), applied by the postinst,
#                                                     taken back by the postrm

# `install` and cpack install only what is installed, not every target of the build (the test
# programs are not part of a package).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(FILES resources/desktop/hicolor/scalable.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME com.parlix.app.svg)
install(FILES resources/desktop/com.parlix.app.metainfo.xml DESTINATION share/metainfo)

# The man page carries the version; the copyright file (Debian's machine-readable format) gathers
# the project's licence and those of what the tree and the executable hold from others (the
# page's bundled packages).
set(parlix_package_out ${CMAKE_BINARY_DIR}/package-files)
set(PARLIX_VERSION ${PROJECT_VERSION})
configure_file(resources/desktop/parlix.1 ${parlix_package_out}/parlix.1 @ONLY)
file(READ resources/package/page-licenses.txt PARLIX_PAGE_LICENSES)
configure_file(resources/package/copyright.in ${parlix_package_out}/copyright @ONLY)
install(FILES ${parlix_package_out}/copyright DESTINATION share/doc/parlix)
# Compressed as Debian wants them: gzip -9 without a name or a time stamp, so two builds of one
# tree give the same bytes.
install(CODE "
  foreach(pair \"${parlix_package_out}/parlix.1;share/man/man1/parlix.1.gz\"
               \"${CMAKE_SOURCE_DIR}/resources/package/changelog;share/doc/parlix/changelog.gz\"
               \"${CMAKE_SOURCE_DIR}/README.md;share/doc/parlix/README.md.gz\")
    list(GET pair 0 from)
    list(GET pair 1 to)
    set(to \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${to}\")
    get_filename_component(folder \"\${to}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${folder}\")
    message(STATUS \"Installing: \${to}\")
    execute_process(COMMAND gzip -9nc \"\${from}\" OUTPUT_FILE \"\${to}\" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"gzip failed for \${from}\")
    endif()
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${to}\")
  endforeach()")

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parlix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "The Parlix developers <packages@parlix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dictation at the cursor and meeting transcripts")
# The synopsis above, then this as the extended description (cpack indents it).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Parlix turns speech into text. Hold a hotkey and speak, and the text is
pasted at the cursor of any application; or record a meeting (the
microphone and the computer's own sound), which is transcribed live into a
Markdown session with its MP3 audio, and later summarised or transcribed
anew in full. It runs in the background with a tray icon and one window.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# What the executable links, as dpkg-shlibdeps finds it; then by hand what it opens itself:
# FFmpeg's libraries at the first import (src/media/av_library.cpp, by the major versions of the
# headers it was built with) and the GStreamer elements the web view plays session audio with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(parlix_by_hand "")
foreach(av avutil avcodec avformat)
  string(REGEX MATCH "^[0-9]+" major "${AV_lib${av}_VERSION}")
  if(NOT major)
    message(FATAL_ERROR "no version of lib${av} to name in the package's dependencies")
  endif()
  if(av STREQUAL "avcodec")
    list(APPEND parlix_by_hand "libavcodec${major} | libavcodec-extra${major}")
  else()
    list(APPEND parlix_by_hand "lib${av}${major}")
  endif()
endforeach()
list(APPEND parlix_by_hand gstreamer1.0-plugins-good gstreamer1.0-libav)
list(JOIN parlix_by_hand ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# A sound server for the microphone and the cues; a Secret Service for the API keys (GNOME's
# keyring first, then the other Debian packages that offer org.freedesktop.secrets); xdg-open
# to show a session's folder where no file manager answers on the bus. The portals for the file
# chooser and the desktop's dark preference.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, gstreamer1.0-pulseaudio | gstreamer1.0-pipewire, \
gnome-keyring | libkf5wallet-bin | keepassxc, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-desktop-portal-gtk | xdg-desktop-portal-kde | xdg-desktop-portal-gnome")
# The maintainer scripts that apply the udev rule where udev runs, and take back what it gave
# when the package goes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/resources/package/postinst
    ${CMAKE_SOURCE_DIR}/resources/package/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
