# The device controller and its helpers.
pelko_add_app_test(app_deviceinfo_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/deviceinfo_test.cpp)
pelko_add_app_test(app_deviceinfo_helpers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/deviceinfo_helpers_test.cpp
  LIBS pelko_fakecloud pelko_j2534_core)
target_include_directories(app_deviceinfo_helpers_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
