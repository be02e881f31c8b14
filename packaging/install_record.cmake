# Uninstalling: every `cmake --install` from this build adds the files it put
# on this system to REPORTMON_INSTALL_RECORD, and the uninstall target removes
# exactly those. CMake's own install_manifest.txt cannot serve: every install,
# a staged one or cpack's included, overwrites it. Staged installs (DESTDIR set,
# as cpack's are) put nothing on this system and are not recorded.
set(REPORTMON_INSTALL_RECORD ${PROJECT_BINARY_DIR}/installed_files.txt)

# One rule per component, so that `cmake --install --component X` records too.
foreach(component IN ITEMS tool dev)
  install(CODE "
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
      set(record \"${REPORTMON_INSTALL_RECORD}\")
      set(recorded \"\")
      if(EXISTS \"\${record}\")
        file(STRINGS \"\${record}\" recorded)
      endif()
      list(APPEND recorded \${CMAKE_INSTALL_MANIFEST_FILES})
      list(REMOVE_DUPLICATES recorded)
      list(SORT recorded)
      list(JOIN recorded \"\\n\" lines)
      file(WRITE \"\${record}\" \"\${lines}\\n\")
    endif()" COMPONENT ${component})
endforeach()

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DRECORD=${REPORTMON_INSTALL_RECORD} -P ${PROJECT_SOURCE_DIR}/packaging/uninstall.cmake
  COMMENT "Removing what cmake --install put on this system"
  VERBATIM)
