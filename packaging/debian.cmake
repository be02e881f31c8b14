# The Debian packages, made by `cpack` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr: "reportmon" (the tool), "usblink-dev" (the
# module for programs of one's own) and, when usbsim is built, "usbsim" (the
# virtual device to test such programs on).
set(REPORTMON_MAINTAINER "reportmon maintainers <maintainers@users.noreply.c-seed-979f9d90.example>"
  CACHE STRING "Maintainer of the Debian packages, as: name <mail address>")
set(REPORTMON_DEB_RELEASE 2)
set(REPORTMON_DEB_VERSION "${PROJECT_VERSION}-${REPORTMON_DEB_RELEASE}")

# Where the package's files go is fixed when the build is configured (the
# multiarch library folder, the udev rule's path in the manual page), so a
# package from a build for another prefix would put them in the wrong places.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(REPORTMON_PACKAGE_PREFIX_PROBLEM "")
else()
  set(REPORTMON_PACKAGE_PREFIX_PROBLEM
    "This build installs into ${CMAKE_INSTALL_PREFIX}; configure one with -DCMAKE_INSTALL_PREFIX=/usr for the Debian packages.")
endif()
configure_file(packaging/cpack_checks.cmake.in ${PACKAGING_OUT}/cpack_checks.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PACKAGING_OUT}/cpack_checks.cmake)

# Each package carries the Debian changelog and the copyright in its own doc
# folder. Only the packages need them, so a plain `cmake --install` leaves them out.
file(READ LICENSE REPORTMON_LICENSE)
string(STRIP "${REPORTMON_LICENSE}" REPORTMON_LICENSE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)
configure_file(packaging/copyright.in ${PACKAGING_OUT}/copyright @ONLY)
configure_file(packaging/changelog.in ${PACKAGING_OUT}/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${PACKAGING_OUT}/changelog.Debian.gz
  COMMAND ${GZIP_PROGRAM} -9nkf changelog.Debian
  WORKING_DIRECTORY ${PACKAGING_OUT}
  DEPENDS ${PACKAGING_OUT}/changelog.Debian
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${PACKAGING_OUT}/changelog.Debian.gz)
# Each a component and its package.
set(REPORTMON_PACKAGES tool reportmon dev usblink-dev)
if(BUILD_USBSIM)
  list(APPEND REPORTMON_PACKAGES sim usbsim)
endif()
set(CPACK_COMPONENTS_ALL "")
while(REPORTMON_PACKAGES)
  list(POP_FRONT REPORTMON_PACKAGES component package)
  install(FILES ${PACKAGING_OUT}/changelog.Debian.gz ${PACKAGING_OUT}/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
endwhile()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME reportmon)
set(CPACK_PACKAGE_VENDOR "reportmon developers")
set(CPACK_PACKAGE_CONTACT "${REPORTMON_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${REPORTMON_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME reportmon)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
"print the input reports of the ${REPORTMON_DEVICE} USB HID device
reportmon opens the USB HID device with vendor id 0x${REPORTMON_VENDOR_ID} and product
id 0x${REPORTMON_PRODUCT_ID} through libusb, takes its interface 0 from the kernel's
HID driver and prints the first five bytes of every input report in
hexadecimal, one line per report, until it is interrupted. It keeps running
when the device is unplugged and resumes once it is back.
.
The package includes a udev rule that gives the user at the seat access to the
device, so that reportmon runs without root.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME usblink-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libusb-1.0-0-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "pkgconf | pkg-config, cmake")
set(CPACK_COMPONENT_DEV_DESCRIPTION
"link to the ${REPORTMON_DEVICE} USB HID device, as an object module
usblink is the class HIDDev that reportmon is built on, shipped as the
relocatable, position-independent object module usblink.o with its header. It
opens the device through libusb, claims its interface 0, reads and writes its
interrupt endpoints and re-opens the device in a background thread after an
unplug.
.
The package includes a pkg-config file and a CMake package, which gives the
imported target usblink::usblink.")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME usbsim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
# umockdev-wrapper and its preload; what --kernel boots is only recommended.
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "umockdev")
set(CPACK_DEBIAN_SIM_PACKAGE_RECOMMENDS "qemu-system-x86, linux-image-amd64, busybox-static, udev")
set(CPACK_DEBIAN_SIM_PACKAGE_SUGGESTS "reportmon, usblink-dev")
set(CPACK_COMPONENT_SIM_DESCRIPTION
"virtual ${REPORTMON_DEVICE} USB HID device to test programs on
usbsim runs a program against an emulated USB HID device with vendor id
0x${REPORTMON_VENDOR_ID} and product id 0x${REPORTMON_PRODUCT_ID}, reached through the real libusb,
and drives the device by a script: reports, unplugs and replugs, a kernel
driver bound to it, a refused claim, transfer errors, Ctrl-C, and waits for
what the program prints. A program built on usblink, or any other program
that uses libusb, runs on it unchanged, without the device and without root.
.
With --kernel the device is served over USB/IP to a real Linux kernel in a
QEMU guest instead, which needs the recommended packages.")

include(CPack)
