# Network checks, console-text decoding and their platform layers.
target_sources(pelko_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/decodeconsoleoutput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deviceconfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deviceconfig_join.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wlanprofile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wificonnect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wificonnect_flow.cpp
)

