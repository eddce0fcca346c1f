# The program's Linux layers.
# The console-tool runner, against the fake console tools.
pelko_add_app_test(app_consoletool_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/consoletool_test.cpp)
target_include_directories(app_consoletool_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(app_consoletool_test PRIVATE FAKECONSOLE_PATH="$<TARGET_FILE:fakeconsole>"
                           CONSOLE_FIXTURES="${PELKO_CONSOLE_FIXTURES}")
add_dependencies(app_consoletool_test fakeconsole)

# The wireless interfaces under a fake sysfs tree.
pelko_add_app_test(app_wlan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wlan_test.cpp)

# The file-version layer, read through the cloud client's version reader on the driver library as
# built and on small ELF fixtures.
pelko_add_app_test(app_fileversion_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fileversion_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../support/cloudtest.cpp
  LIBS pelko_fakecloud)
target_compile_definitions(app_fileversion_test PRIVATE "PELKO_J2534_LIB=\"$<TARGET_FILE:pelko_j2534>\""
                           "PELKO_PROJECT_VERSION=\"${PROJECT_VERSION}\"")
add_dependencies(app_fileversion_test pelko_j2534)

# Installing a file over another.
pelko_add_app_test(app_fileinstall_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fileinstall_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../support/cloudtest.cpp
  LIBS pelko_fakecloud)
