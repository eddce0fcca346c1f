# The fake cloud: the API gateway, file host and object store of the desktop program's tests,
# on 127.0.0.1 over HTTP or HTTPS. It links nothing of app/.
set(CMAKE_AUTOMOC ON)
add_library(pelko_fakecloud STATIC fakecloud.cpp)
target_include_directories(pelko_fakecloud PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(pelko_fakecloud PUBLIC Qt5::Core Qt5::Network OpenSSL::Crypto)

add_executable(fakecloud_test fakecloud_test.cpp)
target_link_libraries(fakecloud_test PRIVATE pelko_fakecloud GTest::gtest Threads::Threads)
gtest_discover_tests(fakecloud_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                     PROPERTIES TIMEOUT 120 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# The same as a program of its own, for trying the desktop program by hand (scripts/try-app.sh).
add_executable(fakecloud fakecloud_main.cpp)
target_link_libraries(fakecloud PRIVATE pelko_fakecloud)
