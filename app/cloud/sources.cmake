# Cloud services, updates and log upload.
set(PELKO_CLOUD_GATEWAY "https://gateway.pelko-cloud.example" CACHE STRING
    "Scheme, host and port of the cloud's API gateway ($PELKO_CLOUD_URL overrides it at run time)")
set(PELKO_CLOUD_STORAGE "http://pelko-store.pelko-cloud.example" CACHE STRING
    "Address of the object-store bucket that log records point into")

target_sources(pelko_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cloudconfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/myuploader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/getresourfile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zipwriter.cpp
)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/cloudconfig.cpp PROPERTIES COMPILE_DEFINITIONS
  "PELKO_CLOUD_GATEWAY=\"${PELKO_CLOUD_GATEWAY}\";PELKO_CLOUD_STORAGE=\"${PELKO_CLOUD_STORAGE}\"")

# Downloads, update replies, the firmware and driver update page, and starting a fetched program.
target_sources(pelko_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/getresourfile_downloads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updatefirmware.cpp
)

# The problem report: the log list, the chosen logs and pictures, their upload and the record.
target_sources(pelko_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cloudrequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uploadlog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uploadlog_files.cpp
)
