# Installation, in two components: "tool" is the program with its manual page
# and the udev rule that lets the seat's user open the device; "dev" is the
# module usblink.o with its header, pkg-config file and CMake package.
include(CMakePackageConfigHelpers)
find_program(GZIP_PROGRAM gzip REQUIRED)

set(UDEV_RULES_DIR "lib/udev/rules.d" CACHE PATH "Where the udev rule goes, relative to the prefix or absolute")
if(IS_ABSOLUTE "${UDEV_RULES_DIR}")
  set(REPORTMON_UDEV_RULE "${UDEV_RULES_DIR}/70-reportmon.rules")
else()
  set(REPORTMON_UDEV_RULE "${CMAKE_INSTALL_PREFIX}/${UDEV_RULES_DIR}/70-reportmon.rules")
endif()
# udev reads rules only from these folders: reportmon(1) warns of a rule installed elsewhere.
get_filename_component(udev_rule_folder "${REPORTMON_UDEV_RULE}" DIRECTORY)
if(udev_rule_folder MATCHES "^(/usr/lib|/lib|/etc|/run)/udev/rules\\.d$")
  set(REPORTMON_UDEV_RULE_WARNING "")
else()
  set(REPORTMON_UDEV_RULE_WARNING "\nudev reads no rules from this folder: copy the rule to\n.I /etc/udev/rules.d\n(see PERMISSIONS).")
endif()
set(USBLINK_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/usblink")

set(PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)

# First of all, before any file lands: which of the folders the install puts
# files in do not exist yet, so that the uninstall can remove those it created
# (install_record.cmake writes the script).
foreach(component IN ITEMS tool dev sim)
  install(CODE "include(\"${PACKAGING_OUT}/install_folders_before.cmake\")" COMPONENT ${component})
endforeach()
configure_file(packaging/70-reportmon.rules.in ${PACKAGING_OUT}/70-reportmon.rules @ONLY)
configure_file(packaging/reportmon.1.in ${PACKAGING_OUT}/reportmon.1 @ONLY)

file(RELATIVE_PATH PC_PREFIX_FROM_PCDIR "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCDIR "${PC_PREFIX_FROM_PCDIR}")
configure_file(packaging/usblink.pc.in ${PACKAGING_OUT}/usblink.pc @ONLY)

set(USBLINK_OBJECT_DIR "${CMAKE_INSTALL_LIBDIR}/usblink")
set(USBLINK_INCLUDE_DIR "${CMAKE_INSTALL_INCLUDEDIR}/usblink")
configure_package_config_file(packaging/usblinkConfig.cmake.in ${PACKAGING_OUT}/usblinkConfig.cmake
  INSTALL_DESTINATION ${USBLINK_CMAKE_DIR}
  PATH_VARS USBLINK_OBJECT_DIR USBLINK_INCLUDE_DIR)
write_basic_package_version_file(${PACKAGING_OUT}/usblinkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)

# Manual pages are installed compressed, as man reads them and Debian wants them.
add_custom_command(
  OUTPUT ${PACKAGING_OUT}/reportmon.1.gz
  COMMAND ${GZIP_PROGRAM} -9nkf reportmon.1
  WORKING_DIRECTORY ${PACKAGING_OUT}
  DEPENDS ${PACKAGING_OUT}/reportmon.1
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(manual_page ALL DEPENDS ${PACKAGING_OUT}/reportmon.1.gz)

install(TARGETS reportmon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES ${PACKAGING_OUT}/reportmon.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES ${PACKAGING_OUT}/70-reportmon.rules DESTINATION ${UDEV_RULES_DIR} COMPONENT tool)

install(FILES src/hiddev.h DESTINATION ${USBLINK_INCLUDE_DIR} COMPONENT dev)
install(FILES ${USBLINK_OBJECT} DESTINATION ${USBLINK_OBJECT_DIR} COMPONENT dev)
install(FILES ${PACKAGING_OUT}/usblink.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
install(FILES ${PACKAGING_OUT}/usblinkConfig.cmake ${PACKAGING_OUT}/usblinkConfigVersion.cmake
  DESTINATION ${USBLINK_CMAKE_DIR} COMPONENT dev)
