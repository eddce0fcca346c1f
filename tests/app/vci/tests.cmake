# The VCI link: frames and replies, the link object, the token, the frame log, the serial port
# manager, the senders and the command set.
pelko_add_app_test(app_vci_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vciframe_test.cpp ${CMAKE_CURRENT_LIST_DIR}/comchannel_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/aestoken_test.cpp ${CMAKE_CURRENT_LIST_DIR}/framelog_test.cpp
  LIBS pelko_vcisim)

pelko_add_app_test(app_serial_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/serialportmanager_test.cpp)
pelko_add_app_test(app_link_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/comchannel_link_test.cpp ${CMAKE_CURRENT_LIST_DIR}/comchannel_commands_test.cpp
  LIBS pelko_vcisim)
