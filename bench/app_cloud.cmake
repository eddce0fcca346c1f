# The pre-signed uploader: a 200 MiB file PUT to the fake store, peak memory printed.
if(TARGET pelko_fakecloud)
  add_executable(app_cloud_bench app_cloud_bench.cpp)
  target_link_libraries(app_cloud_bench PRIVATE pelko_app pelko_fakecloud)
endif()
