# The desktop program's fuzz targets: its readers of everything that comes from outside (VCI
# replies, console-tool output, the Linux layers' tables, cloud replies, archives, versions and
# ini files). They link the program's library; the fuzz build makes it here, instrumented like
# the rest, and builds only what the targets need of it. Each target runs in a scratch folder
# of its own that every folder of the program points into.
if(PELKO_FUZZ)
  add_subdirectory(${PROJECT_SOURCE_DIR}/app ${CMAKE_BINARY_DIR}/app EXCLUDE_FROM_ALL)
endif()

foreach(name appvci appconsole applinux appcloud appunzip appini)
  if(PELKO_FUZZ)
    add_executable(fuzz_${name} ${name}_fuzz.cpp)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(fuzz_${name} ${name}_fuzz.cpp replay_main.cpp)
    add_test(NAME fuzz_replay_${name}
             COMMAND fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}
                     ${CMAKE_CURRENT_SOURCE_DIR}/regressions/${name})
    set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 120)
  endif()
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/drivers)
  target_link_libraries(fuzz_${name} PRIVATE pelko_app pelko_consolelayers)
endforeach()
