# Installation layout and the Debian package (scripts/package): the program, its desktop entry,
# icon and man page (made from the program's --help), and the packages it needs at run time.
include(GNUInstallDirs)

install(TARGETS brevant-roredi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/brevant-roredi.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/brevant-roredi.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

set(ROREDI_MAN_PAGE ${CMAKE_BINARY_DIR}/man/brevant-roredi.1)
add_custom_command(
    OUTPUT ${ROREDI_MAN_PAGE}.gz
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:brevant-roredi> -DVERSION=${PROJECT_VERSION}
            -DOUTPUT=${ROREDI_MAN_PAGE} -P ${PROJECT_SOURCE_DIR}/packaging/man_page.cmake
    COMMAND gzip -9 -n -f ${ROREDI_MAN_PAGE}
    DEPENDS brevant-roredi ${PROJECT_SOURCE_DIR}/packaging/man_page.cmake
    COMMENT "Man page from --help")
add_custom_target(man_page ALL DEPENDS ${ROREDI_MAN_PAGE}.gz)
install(FILES ${ROREDI_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME brevant-roredi)
set(CPACK_PACKAGE_VENDOR "Brevant")
set(CPACK_PACKAGE_CONTACT "Brevant support <support@brevant.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "LAN-to-cloud bridge for 3D printers")
set(CPACK_PACKAGE_DESCRIPTION "Brevant Roredi connects the 3D printers on the local network (Bambu, Prusa, \
Elegoo, QIDI, Snapmaker) to Ostrel Cloud. It runs with a window or headless as a service, has \
command-line administration and a read-only status page on port 18765.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries from the program's own links; the programs it runs (the Bambu upload helper in Python,
# curl for FTPS) by name.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, curl")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
set(CPACK_STRIP_FILES ON)
include(CPack)
