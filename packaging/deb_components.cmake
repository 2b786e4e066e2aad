# The Debian packages, split as Debian splits libheif and libjxl, one per install component:
#   doz2era                       the programs, their manual pages and documents (the components
#                                 Unspecified and debian)
#   libkvd0                       the shared library libkvd.so.0 (libkvd)
#   libkvd-dev                    the header, the .so link, the pkg-config and CMake files
#   kvd-gdk-pixbuf                the gdk-pixbuf loader, the MIME type and the thumbnailer entry
#   qt5-image-formats-plugin-kvd  the Qt 5 image format plugin
# A loader whose toolkit was not found has no component, and so no package. Included by the top
# CMakeLists.txt after every install rule; cpack_options.cmake turns it on for the DEB generator.

# Every package carries the copyright file and the changelog in /usr/share/doc/<package>/.
set(doz2era_deb_packages libkvd libkvd-dev)
if(TARGET pixbufloader-kvd)
    list(APPEND doz2era_deb_packages kvd-gdk-pixbuf)
endif()
if(TARGET qkvd)
    list(APPEND doz2era_deb_packages kvd-qt5)
endif()
set(CPACK_DEBIAN_LIBKVD_PACKAGE_NAME libkvd0)
set(CPACK_DEBIAN_LIBKVD-DEV_PACKAGE_NAME libkvd-dev)
set(CPACK_DEBIAN_KVD-GDK-PIXBUF_PACKAGE_NAME kvd-gdk-pixbuf)
set(CPACK_DEBIAN_KVD-QT5_PACKAGE_NAME qt5-image-formats-plugin-kvd)
foreach(component IN LISTS doz2era_deb_packages)
    string(TOUPPER ${component} upper)
    install(FILES packaging/copyright ${compressed_changelog}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# All of them are built from one source, whose changelog each carries.
set(CPACK_DEBIAN_PACKAGE_SOURCE doz2era)

# The programs' two components make one package.
set(CPACK_COMPONENT_UNSPECIFIED_GROUP programs)
set(CPACK_COMPONENT_DEBIAN_GROUP programs)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME doz2era)
# Each description's first line is its package's synopsis (cpack_options.cmake keeps CPack from
# putting the project's summary before every one).
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
    "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")

set(CPACK_DEBIAN_LIBKVD_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBKVD-DEV_PACKAGE_SECTION libdevel)
# libkvd0's control files: the shlibs file, from which dpkg-shlibdeps gives programs built against
# libkvd their dependency, and the ldconfig trigger, which replaces the ldconfig calls that CPack
# would put into a postinst and a postrm (lintian warns of those). CPack writes its scripts unless
# CONTROL_EXTRA names files of those names, and packs only those of them that exist: the two names
# below point at nothing, so the package has neither script (cpack notes each as missing).
# Programs built against this version run with it and every later libkvd0.
configure_file(packaging/libkvd0/shlibs.in ${PROJECT_BINARY_DIR}/libkvd0/shlibs @ONLY)
set(CPACK_DEBIAN_LIBKVD_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/libkvd0/shlibs ${PROJECT_SOURCE_DIR}/packaging/libkvd0/triggers
    ${PROJECT_BINARY_DIR}/libkvd0/no-script/postinst ${PROJECT_BINARY_DIR}/libkvd0/no-script/postrm)
# Dependencies between the packages of this build, at the same version (the component DEPENDS
# below); those on the system's libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_LIBKVD-DEV_DEPENDS libkvd)
set(CPACK_COMPONENT_KVD-GDK-PIXBUF_DEPENDS libkvd)
set(CPACK_COMPONENT_KVD-QT5_DEPENDS libkvd)
# Where dpkg-shlibdeps finds libkvd.so.0 of this build, which no installed package names yet.
get_target_property(libkvd_dir libkvd BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${libkvd_dir})
# The thumbnailer entry runs gdk-pixbuf-thumbnailer; GLib finds the type through shared-mime-info.
set(CPACK_DEBIAN_KVD-GDK-PIXBUF_PACKAGE_RECOMMENDS "libgdk-pixbuf2.0-bin, shared-mime-info")

set(CPACK_COMPONENT_LIBKVD_DESCRIPTION "reading and writing KVD pictures (shared library)
libkvd reads and writes KVD pictures, the files of the doz2era converter,
through a C API: the rows top row first, in the pixel order the caller picks,
pulled from a file, memory or a callback, or pushed as bytes arrive. Damaged
files are refused with a code, a message and the byte offset.
.
This package holds the shared library.")
set(CPACK_COMPONENT_LIBKVD-DEV_DESCRIPTION "reading and writing KVD pictures (development files)
libkvd reads and writes KVD pictures, the files of the doz2era converter,
through a C API.
.
This package holds the header kvd.h, the link to the shared library, the
pkg-config module kvd and the CMake package kvd (target kvd::kvd).")
set(CPACK_COMPONENT_KVD-GDK-PIXBUF_DESCRIPTION "KVD picture loader for GTK applications
A gdk-pixbuf loader for KVD pictures, with the image/x-kvd MIME type and a
thumbnailer entry, so that GTK image viewers (Eye of GNOME, gThumb) open KVD
files and file managers show their thumbnails. Large pictures show while
they load, and thumbnails are shrunk while reading.")
set(CPACK_COMPONENT_KVD-QT5_DESCRIPTION "KVD picture plugin for Qt 5 applications
A Qt 5 image format plugin for KVD pictures, so that every Qt program that
reads pictures through QImageReader (Gwenview, Dolphin's thumbnails) opens
KVD files, recognised by their content whatever their name.")
foreach(component IN ITEMS KVD-GDK-PIXBUF KVD-QT5)
    set(CPACK_DEBIAN_${component}_PACKAGE_SECTION graphics)
endforeach()

get_cmake_property(CPACK_COMPONENTS_ALL COMPONENTS)
