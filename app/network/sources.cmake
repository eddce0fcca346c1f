# Network checks, console-text decoding and their platform layers.
target_sources(pelko_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/decodeconsoleoutput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deviceconfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/consoletool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/osversion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/wlanstate.cpp
)
