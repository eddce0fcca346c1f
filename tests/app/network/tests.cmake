# The network checks, the WLAN profile and joins, the WiFi flow and screens, and the decoding of
# the console tools' text.
pelko_add_app_test(app_decode_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_test.cpp)
pelko_add_app_test(app_deviceconfig_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/deviceconfig_test.cpp LIBS pelko_j2534_core)
pelko_add_app_test(app_wifijoin_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wifijoin_test.cpp LIBS pelko_j2534_core)
pelko_add_app_test(app_wificonnect_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wificonnect_test.cpp)
pelko_add_app_test(app_wififlow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wififlow_test.cpp LIBS pelko_j2534_core)
# The WiFi window over a mock main window backend; screenshots beside the build.
pelko_add_app_test(app_wifi_qml_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wifi_qml_test.cpp)
target_compile_definitions(app_wifi_qml_test PRIVATE "PELKO_SCREENSHOT_DIR=\"${CMAKE_BINARY_DIR}/screenshots/wifi\"")
# Saved networks and the interface choice's file log, against the stateful fake netsh.
pelko_add_app_test(app_wifilive_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wifilive_test.cpp)

# The tests that run the fake console tools.
foreach(t app_deviceconfig_test app_wifijoin_test app_wificonnect_test app_wififlow_test app_wifilive_test)
  target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${t} PRIVATE FAKECONSOLE_PATH="$<TARGET_FILE:fakeconsole>"
                             CONSOLE_FIXTURES="${PELKO_CONSOLE_FIXTURES}")
  add_dependencies(${t} fakeconsole)
endforeach()
