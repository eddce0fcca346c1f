# The QML screens, compiled into the program's resources.
target_sources(pelko_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/qml.qrc)
