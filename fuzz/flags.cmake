# Included by the top-level CMakeLists before any area when CORVANE_FUZZ is on: every library is
# built with libFuzzer's coverage instrumentation and with AddressSanitizer and
# UndefinedBehaviorSanitizer, so the fuzzers see into the code they drive and any fault aborts.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "CORVANE_FUZZ needs clang: configure with CC=clang-14 CXX=clang++-14")
endif()
if(CORVANE_SANITIZE)
  message(FATAL_ERROR "CORVANE_FUZZ brings its own sanitizers; leave CORVANE_SANITIZE empty")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=all)
add_link_options(-fsanitize=address,undefined)
