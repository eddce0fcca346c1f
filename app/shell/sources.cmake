# The application shell's own sources.
target_sources(pelko_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/signalmediator.cpp
)
