# The whole desktop program on a private X server with the simulated VCI and the fakes: the
# first window, memory, idle CPU and the GUI thread's stalls, watched from outside.
find_package(X11 QUIET)
if(TARGET pelko_vcisim AND TARGET pelko_fakecloud AND TARGET fakeconsole AND TARGET pelko_test_support
   AND TARGET PK-J2534_ToolBox AND X11_FOUND)
  add_executable(app_figures_bench ${CMAKE_CURRENT_LIST_DIR}/app_figures_bench.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/app_figures_probes.cpp)
  target_link_libraries(app_figures_bench PRIVATE pelko_vcisim pelko_fakecloud pelko_test_support X11::X11
                        Qt5::Core Threads::Threads)
  target_compile_definitions(app_figures_bench PRIVATE "TOOLBOX_PATH=\"$<TARGET_FILE:PK-J2534_ToolBox>\""
                             "FAKECONSOLE_PATH=\"$<TARGET_FILE:fakeconsole>\"")
  add_dependencies(app_figures_bench PK-J2534_ToolBox fakeconsole)
endif()
