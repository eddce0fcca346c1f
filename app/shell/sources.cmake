# The application shell's own sources.
target_sources(pelko_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/geoiplookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deviceinfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deviceinfo_seams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mainwindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/systemtray.cpp
)

# Start-up: one instance, administrator rights, the backends and the main window.
target_sources(pelko_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
)
