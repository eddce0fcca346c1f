# Network checks, console-text decoding and their platform layers.
target_sources(pelko_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/decodeconsoleoutput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deviceconfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deviceconfig_join.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wlanprofile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wificonnect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pooljobs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wificonnect_flow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/wlan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/consoletool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/osversion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/locationsettings.cpp
)

# The plain C++ both the program and its console tools run: the process runner, NetworkManager's
# client and the reading of the wireless interfaces.
add_library(pelko_appsys STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../platform/childprocess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/nmcli.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/wlanstate.cpp
)
target_include_directories(pelko_appsys PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(pelko_appsys PUBLIC pelko_platform)
target_link_libraries(pelko_app PUBLIC pelko_appsys)

# The Linux layers of the console tools: one plain program linked under each tool's name into
# "tools" beside the program, where the runner looks for them.
add_library(pelko_consolelayers STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../platform/tools/netstatlayer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/tools/ipconfiglayer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/tools/netshlayer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/tools/tooltext.cpp
)
target_include_directories(pelko_consolelayers PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../platform/tools)
target_link_libraries(pelko_consolelayers PUBLIC pelko_appsys Qt5::Core)
add_executable(pelko-console-tools ${CMAKE_CURRENT_LIST_DIR}/../platform/tools/consoletools.cpp)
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
