# The device controller and its helpers.
pelko_add_app_test(app_deviceinfo_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/deviceinfo_test.cpp)
pelko_add_app_test(app_deviceinfo_helpers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/deviceinfo_helpers_test.cpp
  LIBS pelko_fakecloud pelko_j2534_core)
target_include_directories(app_deviceinfo_helpers_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
# The controller end to end over the program's own link objects, the simulated VCI (pty and
# TCP), the fake console tools and the fake cloud.
pelko_add_app_test(app_deviceinfo_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/deviceinfo_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../support/cloudtest.cpp
  LIBS pelko_vcisim pelko_fakecloud)
target_include_directories(app_deviceinfo_e2e_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(app_deviceinfo_e2e_test PRIVATE FAKECONSOLE_PATH="$<TARGET_FILE:fakeconsole>"
                           CONSOLE_FIXTURES="${PELKO_CONSOLE_FIXTURES}")
add_dependencies(app_deviceinfo_e2e_test fakeconsole)
# The settings page backend; end to end over the simulated VCI's pty and the fake cloud.
# The page owns a cloud client: the cloud tests' environment keeps the network stack's plugins out.
pelko_add_app_test(app_settings_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../support/cloudtest.cpp
  LIBS pelko_vcisim)
pelko_add_app_test(app_settings_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../support/cloudtest.cpp
  LIBS pelko_vcisim pelko_fakecloud)
target_include_directories(app_settings_e2e_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
# The main window's backend; the drivers' own ini reader reads back its trace switch.
pelko_add_app_test(app_mainwindow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mainwindow_test.cpp LIBS pelko_j2534_core)
# The tray element, on a platform without a tray.
pelko_add_app_test(app_systemtray_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/systemtray_test.cpp)
# Start-up: placement, elevation over a fake and over stand-in pkexec programs, the single
# instance in process, and the program itself started twice.
pelko_add_app_test(app_startup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp)
target_compile_definitions(app_startup_test PRIVATE "PELKO_TOOLBOX=\"$<TARGET_FILE:PK-J2534_ToolBox>\"")
add_dependencies(app_startup_test PK-J2534_ToolBox)
# The whole program in process from its start-up, offscreen, against the simulated VCI on a pty
# of a fake sysfs tree, the fake console tools and the fake cloud; the screens are read from its
# windows. It runs on the program's own timings.
add_executable(app_program_e2e_test ${CMAKE_CURRENT_LIST_DIR}/program_e2e_test.cpp)
target_link_libraries(app_program_e2e_test PRIVATE pelko_vcisim pelko_fakecloud pelko_apptest pelko_test_support)
gtest_discover_tests(app_program_e2e_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 240)
target_include_directories(app_program_e2e_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(app_program_e2e_test PRIVATE FAKECONSOLE_PATH="$<TARGET_FILE:fakeconsole>"
                           CONSOLE_FIXTURES="${PELKO_CONSOLE_FIXTURES}"
                           "DRIVER_LIB=\"$<TARGET_FILE:update_e2e_driver>\"")
add_dependencies(app_program_e2e_test fakeconsole update_e2e_driver)
# The main window, its pages, the settings window, the tray menu and the wired-connection help
# over mock backends; screenshots beside the build.
pelko_add_app_test(app_main_qml_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_qml_test.cpp)
target_compile_definitions(app_main_qml_test PRIVATE
                           "PELKO_SCREENSHOT_DIR=\"${CMAKE_BINARY_DIR}/screenshots/main\"")
# The controller yields the VCI to a J2534 client of the built driver on port 2021 and takes it
# back; the program's own netstat layer reads the kernel's tables. Discovery replies come to one
# fixed local port, shared with the drivers' client tests.
add_executable(app_j2534_yield_e2e_test ${CMAKE_CURRENT_LIST_DIR}/j2534_yield_e2e_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/../support/cloudtest.cpp)
pelko_tsan_rawclose(app_j2534_yield_e2e_test)
target_link_libraries(app_j2534_yield_e2e_test PRIVATE pelko_vcisim pelko_j2534_api ${CMAKE_DL_LIBS} pelko_apptest
                      pelko_test_support)
gtest_discover_tests(app_j2534_yield_e2e_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                     PROPERTIES TIMEOUT 120 RESOURCE_LOCK pelko_discovery_reply_port)
target_include_directories(app_j2534_yield_e2e_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                           ${PROJECT_SOURCE_DIR}/tests/j2534)
target_compile_definitions(app_j2534_yield_e2e_test PRIVATE FAKECONSOLE_PATH="$<TARGET_FILE:fakeconsole>"
                           CONSOLE_FIXTURES="${PELKO_CONSOLE_FIXTURES}"
                           "CONSOLE_TOOLS_PATH=\"$<TARGET_FILE:pelko-console-tools>\""
                           "PELKO_J2534_LIB=\"$<TARGET_FILE:pelko_j2534>\"")
add_dependencies(app_j2534_yield_e2e_test fakeconsole pelko-console-tools pelko_j2534)
# Every window opened and closed a hundred times with its dialogs: no object, window or heap
# left behind (the heap figure in the sanitizer build).
pelko_add_app_test(app_windows_leak_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/windows_leak_test.cpp)
# Every window and state on a real X screen (Xvfb, a window manager, the xcb platform) in both
# languages, taken from the X screen and checked: at scale 1 on a 96 dpi screen, at scale 2 on a
# 192 dpi one, and at scale 2 on a 96 dpi one (Qt's scale factor on an ordinary monitor), each
# without the bundled font as most installs run; and at scale 1 with a stand-in for the bundled
# font (the system's copy of the same design) where the system has one. The shots and their
# index.html stay in screenshots/xvfb/<run> of the build. Skipped without Xvfb.
find_package(X11)
if(X11_FOUND)
  add_executable(app_screens_xvfb_test ${CMAKE_CURRENT_LIST_DIR}/screens_xvfb_test.cpp ${CMAKE_CURRENT_LIST_DIR}/xscreen.cpp)
  target_link_libraries(app_screens_xvfb_test PRIVATE pelko_apptest pelko_test_support X11::X11)
  find_file(PELKO_BUNDLED_FONT_STANDIN NAMES SourceHanSansCN-Normal.ttf SourceHanSansSC-Regular.otf NotoSansCJK-Regular.ttc
            PATHS /usr/share/fonts PATH_SUFFIXES opentype/noto opentype/source-han-sans truetype/noto NO_DEFAULT_PATH)
  # scale|dpi|name|bundled font file (none: without the bundled font)
  foreach(run "1|96|scale1|" "2|192|scale2|" "2|96|scale2-dpi96|" "1|96|scale1-bundled-font|${PELKO_BUNDLED_FONT_STANDIN}")
    string(REPLACE "|" ";" run "${run}")
    list(GET run 0 scale)
    list(GET run 1 dpi)
    list(GET run 2 name)
    list(GET run 3 font)
    if(name MATCHES "bundled" AND NOT font)
      continue()
    endif()
    add_test(NAME app_screens_xvfb_${name}
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/screens_xvfb.sh $<TARGET_FILE:app_screens_xvfb_test> ${scale} ${dpi}
                     ${CMAKE_BINARY_DIR}/screenshots/xvfb/${name})
    set_tests_properties(app_screens_xvfb_${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
                         ENVIRONMENT "PELKO_SHOT_FONT=${font}")
  endforeach()
endif()
# The script that tries the program with no hardware, offscreen until the fake cloud has served
# the firmware for its simulated VCI (some 15 s), 40 s at most: the program must run to the end
# and take that firmware, and leave nothing in the home folder of the user who started it.
add_test(NAME app_try_script
         COMMAND env QT_QPA_PLATFORM=offscreen TRY_SECONDS=40 "TRY_UNTIL=GET /fw/r6-9\\.9\\.bin"
                 bash ${CMAKE_CURRENT_LIST_DIR}/try_script_home.sh ${CMAKE_BINARY_DIR})
set_tests_properties(app_try_script PROPERTIES TIMEOUT 120 PASS_REGULAR_EXPRESSION "GET /fw/r6-9\\.9\\.bin"
                     FAIL_REGULAR_EXPRESSION "ended \\([1-9];left in HOME")
if(PELKO_TSAN)
  set_tests_properties(app_try_script PROPERTIES ENVIRONMENT
                       "TSAN_OPTIONS=halt_on_error=1 suppressions=${PELKO_QT_TSAN}")
endif()
