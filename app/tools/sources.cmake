# The Linux layers of the console tools: one plain program linked under each tool's name into
# "tools" beside the program, where the runner looks for them.
add_library(pelko_consolelayers STATIC
  ${CMAKE_CURRENT_LIST_DIR}/netstatlayer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipconfiglayer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netshlayer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tooltext.cpp
)
target_include_directories(pelko_consolelayers PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(pelko_consolelayers PUBLIC pelko_appsys Qt5::Core)
add_executable(pelko-console-tools ${CMAKE_CURRENT_LIST_DIR}/consoletools.cpp)
target_link_libraries(pelko-console-tools PRIVATE pelko_consolelayers)
set(PELKO_CONSOLE_TOOLS_DIR $<TARGET_FILE_DIR:PK-J2534_ToolBox>/tools)
add_custom_command(TARGET pelko-console-tools POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PELKO_CONSOLE_TOOLS_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:pelko-console-tools> ${PELKO_CONSOLE_TOOLS_DIR}/pelko-console-tools
  COMMAND ${CMAKE_COMMAND} -E create_symlink pelko-console-tools ${PELKO_CONSOLE_TOOLS_DIR}/netstat
  COMMAND ${CMAKE_COMMAND} -E create_symlink pelko-console-tools ${PELKO_CONSOLE_TOOLS_DIR}/ipconfig
  COMMAND ${CMAKE_COMMAND} -E create_symlink pelko-console-tools ${PELKO_CONSOLE_TOOLS_DIR}/netsh
  VERBATIM)
add_dependencies(PK-J2534_ToolBox pelko-console-tools)
