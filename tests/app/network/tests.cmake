# Tests of the network checks, the console tools and the signal mediator.
pelko_add_app_test(app_mediator_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/../shell/signalmediator_test.cpp)
pelko_add_app_test(app_decode_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_test.cpp)
