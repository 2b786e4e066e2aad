# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE).

# The Debian packages are one per component (packaging/deb_components.cmake): the programs' with
# the component `debian`, which plain installs and the archives leave out (what only Debian's
# tools read), and one for each of libkvd, its development files and the loaders.
if(CPACK_GENERATOR STREQUAL "DEB")
    list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build_dir)
    set(CPACK_INSTALL_CMAKE_PROJECTS "${build_dir}" doz2era ALL /)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    # CPack puts a summary that is not its default before each package's description, whose first
    # line is already that package's synopsis.
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
