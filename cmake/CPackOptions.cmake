# Read by cpack for each generator. The .deb installs the system layout
# (/usr/OFX/Plugins); archives hold the bundle alone at their root.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_COMPONENTS_ALL plugin)
    # The bundle needs nothing but glibc: depend on the newest symbol version
    # it asks for, as named in its dynamic string table.
    file(GLOB binary "${CPACK_BRENIT_BUNDLE}/Contents/*/*.ofx")
    if(NOT binary)
        message(FATAL_ERROR "No bundle in ${CPACK_BRENIT_BUNDLE}: build before packaging")
    endif()
    file(STRINGS "${binary}" needed REGEX "^GLIBC_[0-9]+\\.[0-9.]+$")
    set(newest 0)
    foreach(version IN LISTS needed)
        string(REPLACE "GLIBC_" "" version "${version}")
        if(version VERSION_GREATER newest)
            set(newest "${version}")
        endif()
    endforeach()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest})")
else()
    set(CPACK_COMPONENTS_ALL plugin_archive)
endif()
