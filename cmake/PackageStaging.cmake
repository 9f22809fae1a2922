# Run by CPack once the install rules have filled its staging folder: adds
cmake_policy(VERSION 3.25)
# what only the package has, the Debian changelog and lintian's overrides.
set(usr "${CPACK_TEMPORARY_DIRECTORY}${CPACK_INSTALL_PREFIX}")
file(COPY "${CPACK_BRENVO_CHANGELOG_GZ}" DESTINATION "${usr}/${CPACK_BRENVO_DOCDIR}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(MAKE_DIRECTORY "${usr}/share/lintian/overrides")
file(COPY_FILE "${CPACK_BRENVO_DEBIAN}/lintian-overrides" "${usr}/share/lintian/overrides/brenvo")
