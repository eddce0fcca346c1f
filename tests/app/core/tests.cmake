# The ground floor: the shared record and deploy.ini, the file log, the program's paths, the log
# cache shared by the main window and the settings page, and the signal mediator.
pelko_add_app_test(app_base_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/globals_test.cpp ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/apppaths_test.cpp)
pelko_add_app_test(app_logcache_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/logcache_test.cpp)
pelko_add_app_test(app_mediator_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/signalmediator_test.cpp)
