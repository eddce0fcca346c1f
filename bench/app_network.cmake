# The netstat layer and the VCI busy test over a large socket table.
if(TARGET pelko_consolelayers)
  add_executable(app_network_bench ${CMAKE_CURRENT_LIST_DIR}/app_network_bench.cpp)
  target_include_directories(app_network_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(app_network_bench PRIVATE pelko_app pelko_consolelayers)
endif()
