# The fake console tools: one program answering as netstat, ipconfig and netsh from a scenario
# folder, and the tools' recorded output (English with CRLF, Chinese in GB18030, one UTF-8 file
# with a byte-order mark) under consolefixtures/.
add_executable(fakeconsole ${CMAKE_CURRENT_LIST_DIR}/fakeconsole.cpp)
set(PELKO_CONSOLE_FIXTURES ${CMAKE_CURRENT_LIST_DIR}/consolefixtures CACHE INTERNAL "")
