# The program's Linux layers: the floor below everything else of app/.
# The plain C++ both the program and its console tools run: the process runner, NetworkManager's
# client and the reading of the wireless interfaces.
add_library(pelko_appsys STATIC
  ${CMAKE_CURRENT_LIST_DIR}/childprocess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nmcli.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wlanstate.cpp
)
target_include_directories(pelko_appsys PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(pelko_appsys PUBLIC pelko_platform)
target_link_libraries(pelko_app PUBLIC pelko_appsys)

# The Qt ones, linked into the program's library.
target_sources(pelko_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/serialports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fileversion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fileinstall.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wlan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/consoletool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/osversion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/locationsettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/openfiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/elevation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/privatecopy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asuser.cpp
)
