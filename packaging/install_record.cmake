# Uninstalling: every `cmake --install` from this build adds the files it put
# on this system to REPORTMON_INSTALL_RECORD, and the folders it had to create
# for them to REPORTMON_FOLDER_RECORD; the uninstall target removes exactly
# those files, then those folders that are empty. CMake's own
# install_manifest.txt cannot serve: every install, a staged one or cpack's
# included, overwrites it. Staged installs (DESTDIR set, as cpack's are) put
# nothing on this system and are not recorded.
set(REPORTMON_INSTALL_RECORD ${PROJECT_BINARY_DIR}/installed_files.txt)
set(REPORTMON_FOLDER_RECORD ${PROJECT_BINARY_DIR}/installed_folders.txt)

# Every folder that an install rule of this tree puts files in, relative to the
# prefix or absolute: a rule with a new destination must add it here (the
# install test finds a folder left behind).
set(install_destinations
  ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1 ${UDEV_RULES_DIR}
  ${USBLINK_INCLUDE_DIR} ${USBLINK_OBJECT_DIR} ${CMAKE_INSTALL_LIBDIR}/pkgconfig ${USBLINK_CMAKE_DIR}
  ${USBSIM_HELPERS_DIR}
  ${CMAKE_INSTALL_DATAROOTDIR}/doc/reportmon ${CMAKE_INSTALL_DATAROOTDIR}/doc/usblink-dev
  ${CMAKE_INSTALL_DATAROOTDIR}/doc/usbsim)
list(TRANSFORM install_destinations REPLACE "(.+)" "\"\\1\"")
list(JOIN install_destinations " " install_destinations)
# Run by install.cmake's first rules: each destination and its parents up to
# the first folder that exists. Once per install, before any file.
file(WRITE ${PACKAGING_OUT}/install_folders_before.cmake "
if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND NOT DEFINED reportmon_new_folders)
  set(reportmon_new_folders \"\")
  foreach(folder IN ITEMS ${install_destinations})
    if(NOT IS_ABSOLUTE \"\${folder}\")
      set(folder \"\${CMAKE_INSTALL_PREFIX}/\${folder}\")
    endif()
    while(NOT EXISTS \"\${folder}\" AND NOT IS_SYMLINK \"\${folder}\")
      list(APPEND reportmon_new_folders \"\${folder}\")
      get_filename_component(folder \"\${folder}\" DIRECTORY)
    endwhile()
  endforeach()
endif()
")

# One rule per component, so that `cmake --install --component X` records too.
foreach(component IN ITEMS tool dev sim)
  install(CODE "
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
      function(reportmon_add_to_record record)
        set(recorded \"\")
        if(EXISTS \"\${record}\")
          file(STRINGS \"\${record}\" recorded)
        endif()
        list(APPEND recorded \${ARGN})
        list(REMOVE_DUPLICATES recorded)
        list(SORT recorded)
        list(JOIN recorded \"\\n\" lines)
        file(WRITE \"\${record}\" \"\${lines}\\n\")
      endfunction()
      reportmon_add_to_record(\"${REPORTMON_INSTALL_RECORD}\" \${CMAKE_INSTALL_MANIFEST_FILES})
      set(created \"\")
      foreach(folder IN LISTS reportmon_new_folders)
        if(IS_DIRECTORY \"\${folder}\")
          list(APPEND created \"\${folder}\")
        endif()
      endforeach()
      if(created)
        reportmon_add_to_record(\"${REPORTMON_FOLDER_RECORD}\" \${created})
      endif()
    endif()" COMPONENT ${component})
endforeach()

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DRECORD=${REPORTMON_INSTALL_RECORD} -DFOLDER_RECORD=${REPORTMON_FOLDER_RECORD}
    -P ${PROJECT_SOURCE_DIR}/packaging/uninstall.cmake
  COMMENT "Removing what cmake --install put on this system"
  VERBATIM)
