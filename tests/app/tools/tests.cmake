# The console tools' Linux layers (netstat, ipconfig, netsh), in process and as the program the
# desktop program runs from its tools folder.
pelko_add_app_test(app_linuxtools_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/linuxtools_test.cpp LIBS pelko_consolelayers)
pelko_add_app_test(app_netshlayer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/netshlayer_test.cpp LIBS pelko_consolelayers)
foreach(t app_linuxtools_test app_netshlayer_test)
  target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${t} PRIVATE CONSOLE_TOOLS_DIR="$<TARGET_FILE_DIR:PK-J2534_ToolBox>/tools")
  add_dependencies(${t} pelko-console-tools)
endforeach()
