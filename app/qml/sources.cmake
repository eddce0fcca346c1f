# The QML screens, compiled into the program's resources.
target_sources(pelko_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/qml.qrc)
# The screens' images. Their resource object goes into every program that links the
# application library, so the images register themselves without an init call.
add_library(pelko_qml_img OBJECT ${CMAKE_CURRENT_LIST_DIR}/img.qrc)
set_target_properties(pelko_qml_img PROPERTIES AUTORCC ON)
target_link_libraries(pelko_qml_img PRIVATE Qt5::Core)
target_sources(pelko_app INTERFACE $<TARGET_OBJECTS:pelko_qml_img>)
