# Cloud client, pre-signed uploader, box-log upload and the file-version layer.
pelko_add_app_test(app_cloud_test
  SOURCES cloud/cloudtest.cpp cloud/myuploader_test.cpp cloud/getresourfile_test.cpp
  LIBS pelko_fakecloud)
