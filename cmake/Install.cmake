# Lays out a runnable install root: bin/, config/, lib/, lib64/, log/.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/config/ DESTINATION config)
foreach(layer common Linux)
  if(EXISTS ${CMAKE_SOURCE_DIR}/lib/${layer}/config)
    install(DIRECTORY ${CMAKE_SOURCE_DIR}/lib/${layer}/config/ DESTINATION lib/${layer}/config)
  endif()
endforeach()
if(EXISTS ${CMAKE_SOURCE_DIR}/bin/RedfishServer/MockupData)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/bin/RedfishServer/MockupData DESTINATION bin/RedfishServer)
endif()
install(CODE "file(MAKE_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}/log\" \"\${CMAKE_INSTALL_PREFIX}/lib64\")")

# A staged install root inside the build tree, refreshed on every build; the
# end-to-end tests copy it into a temporary directory.
get_property(_programs GLOBAL PROPERTY OLVU_PROGRAMS)
add_custom_target(stage ALL
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${OLVU_STAGE_DIR} > /dev/null
  COMMENT "Staging install root in ${OLVU_STAGE_DIR}")
if(_programs)
  add_dependencies(stage ${_programs})
endif()
