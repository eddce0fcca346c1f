# Cloud client, pre-signed uploader and box-log upload.
pelko_add_app_test(app_cloud_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../support/cloudtest.cpp ${CMAKE_CURRENT_LIST_DIR}/myuploader_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/getresourfile_test.cpp
  LIBS pelko_fakecloud)

# Downloads and update replies, unpacking and the launcher; the firmware and driver update page.
pelko_add_app_test(app_update_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../support/cloudtest.cpp ${CMAKE_CURRENT_LIST_DIR}/downloads_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/updatefirmware_test.cpp ${CMAKE_CURRENT_LIST_DIR}/limits_test.cpp
  LIBS pelko_fakecloud)
target_compile_definitions(app_update_test PRIVATE "PELKO_J2534_LIB=\"$<TARGET_FILE:pelko_j2534>\""
                           "PELKO_PROJECT_VERSION=\"${PROJECT_VERSION}\"")
add_dependencies(app_update_test pelko_j2534)

# The Upgrade Center window and its dialogs over a mock backend; screenshots beside the build.
pelko_add_app_test(app_update_qml_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_qml_test.cpp)
target_compile_definitions(app_update_qml_test PRIVATE
                           "PELKO_SCREENSHOT_DIR=\"${CMAKE_BINARY_DIR}/screenshots/update\"")

# Updates end to end: the controller and the firmware page over the program's own link objects
# and the simulated VCI (TCP and pty), the cloud client over HTTPS to the fake cloud. The driver
# the cloud offers is a small library carrying the driver's version record with its own numbers.
add_library(update_e2e_driver SHARED ${PROJECT_SOURCE_DIR}/drivers/j2534/versionrecord.cpp)
target_include_directories(update_e2e_driver PRIVATE ${PROJECT_SOURCE_DIR}/drivers)
target_compile_definitions(update_e2e_driver PRIVATE PELKO_VERSION_MAJOR=9 PELKO_VERSION_MINOR=8
                           PELKO_VERSION_PATCH=7 PELKO_VERSION_TWEAK=6)
pelko_add_app_test(app_update_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../support/cloudtest.cpp
  LIBS pelko_vcisim pelko_fakecloud)
target_include_directories(app_update_e2e_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(app_update_e2e_test PRIVATE FAKECONSOLE_PATH="$<TARGET_FILE:fakeconsole>"
                           CONSOLE_FIXTURES="${PELKO_CONSOLE_FIXTURES}"
                           "PELKO_J2534_LIB=\"$<TARGET_FILE:pelko_j2534>\""
                           "NEW_DRIVER_LIB=\"$<TARGET_FILE:update_e2e_driver>\""
                           "PELKO_PROJECT_VERSION=\"${PROJECT_VERSION}\"")
add_dependencies(app_update_e2e_test fakeconsole pelko_j2534 update_e2e_driver)

# The problem report: log list, zip, form checks and the upload chain against the fake cloud.
pelko_add_app_test(app_uploadlog_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../support/cloudtest.cpp ${CMAKE_CURRENT_LIST_DIR}/uploadlog_test.cpp
  LIBS pelko_fakecloud)

# The feedback window, the log list and the log help over a mock backend; screenshots beside the build.
pelko_add_app_test(app_uploadlog_qml_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/uploadlog_qml_test.cpp)
target_compile_definitions(app_uploadlog_qml_test PRIVATE
                           "PELKO_SCREENSHOT_DIR=\"${CMAKE_BINARY_DIR}/screenshots/feedback\"")
