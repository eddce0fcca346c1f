# The VCI link: the serial port manager, the command frames and their replies, the link object,
# its frame log and senders, the command set and the token.
target_sources(pelko_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/vciframe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/comchannel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/comchannel_framelog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aestoken.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serialportmanager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/comchannel_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/comchannel_commands.cpp
)
