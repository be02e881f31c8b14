# usbsim as an installed tool, the component "sim": the program beside
# reportmon (its default COMMAND), run-in-guest in usbsim's own library folder,
# where usbsim --kernel looks for it, and the manual page.
# Only a build for /usr makes the packages (packaging/debian.cmake).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(USBSIM_REPORTMON_FROM "from the package reportmon")
else()
  set(USBSIM_REPORTMON_FROM "which cmake \\-\\-install puts there")
endif()
configure_file(packaging/usbsim.1.in ${PACKAGING_OUT}/usbsim.1 @ONLY)
add_custom_command(
  OUTPUT ${PACKAGING_OUT}/usbsim.1.gz
  COMMAND ${GZIP_PROGRAM} -9nkf usbsim.1
  WORKING_DIRECTORY ${PACKAGING_OUT}
  DEPENDS ${PACKAGING_OUT}/usbsim.1
  COMMENT "Compressing usbsim's manual page"
  VERBATIM)
add_custom_target(usbsim_manual_page ALL DEPENDS ${PACKAGING_OUT}/usbsim.1.gz)

install(TARGETS usbsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
install(PROGRAMS sim/guest/run-in-guest DESTINATION ${USBSIM_HELPERS_DIR} COMPONENT sim)
install(FILES ${PACKAGING_OUT}/usbsim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)
