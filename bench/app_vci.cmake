# The application's VCI link against the simulated VCI: command round trip next to a raw one,
# firmware download frames per second.
if(TARGET pelko_vcisim AND TARGET pelko_app)
  add_executable(app_vci_bench ${CMAKE_CURRENT_SOURCE_DIR}/app_vci_bench.cpp)
  target_link_libraries(app_vci_bench PRIVATE pelko_app pelko_vcisim)
endif()
