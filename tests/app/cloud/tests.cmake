# Cloud client, pre-signed uploader, box-log upload and the file-version layer.
pelko_add_app_test(app_cloud_test
  SOURCES cloud/cloudtest.cpp cloud/myuploader_test.cpp cloud/getresourfile_test.cpp
  LIBS pelko_fakecloud)
target_sources(app_cloud_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fileversion_test.cpp)
# The version reader reads the driver library as built.
target_compile_definitions(app_cloud_test PRIVATE "PELKO_J2534_LIB=\"$<TARGET_FILE:pelko_j2534>\""
                           "PELKO_PROJECT_VERSION=\"${PROJECT_VERSION}\"")
add_dependencies(app_cloud_test pelko_j2534)

# Downloads and update replies, unpacking and the launcher; the firmware and driver update page.
pelko_add_app_test(app_update_test
  SOURCES cloud/cloudtest.cpp cloud/downloads_test.cpp cloud/updatefirmware_test.cpp cloud/fileinstall_test.cpp
  LIBS pelko_fakecloud)
target_compile_definitions(app_update_test PRIVATE "PELKO_J2534_LIB=\"$<TARGET_FILE:pelko_j2534>\""
                           "PELKO_PROJECT_VERSION=\"${PROJECT_VERSION}\"")
add_dependencies(app_update_test pelko_j2534)

# The Upgrade Center window and its dialogs over a mock backend; screenshots beside the build.
pelko_add_app_test(app_update_qml_test SOURCES cloud/update_qml_test.cpp)
target_compile_definitions(app_update_qml_test PRIVATE
                           "PELKO_SCREENSHOT_DIR=\"${CMAKE_BINARY_DIR}/screenshots/update\"")
