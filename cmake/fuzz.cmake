# libFuzzer build: every target of the project compiled for coverage with AddressSanitizer
# and UndefinedBehaviorSanitizer; the fuzz targets link libFuzzer's main. Needs clang.
if(PELKO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "PELKO_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  if(PELKO_ASAN OR PELKO_TSAN)
    message(FATAL_ERROR "PELKO_FUZZ brings its own sanitizers")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -gline-tables-only)
  add_link_options(-fsanitize=address,undefined)
endif()
