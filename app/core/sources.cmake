# The ground floor: the shared record, the file log, the signal mediator, the log cache, the
# trace switch, the program's paths and its job pool. Everything else of app/ stands on it.
target_sources(pelko_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/apppaths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/globals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inifile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signalmediator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logcache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/traceswitch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pooljobs.cpp
)
