# Every target links corvalis_sanitizers, so one cache value turns the
# sanitizers on for the libraries and the tests alike.
add_library(corvalis_sanitizers INTERFACE)
if(CORVALIS_SANITIZE)
  target_compile_options(corvalis_sanitizers INTERFACE
    -fsanitize=${CORVALIS_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(corvalis_sanitizers INTERFACE -fsanitize=${CORVALIS_SANITIZE})
  # g++ warns that thread sanitizer does not model asio's fences; the
  # concurrency tests are what show whether the server is clean.
  if(CORVALIS_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(corvalis_sanitizers INTERFACE -Wno-tsan)
  endif()
endif()

# The fuzz targets are steered by the coverage of the code they call, so with
# CORVALIS_FUZZ every target is compiled with libFuzzer's instrumentation; the
# fuzzer's own runtime and main are linked into the fuzz targets alone.
if(CORVALIS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CORVALIS_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  target_compile_options(corvalis_sanitizers INTERFACE -fsanitize=fuzzer-no-link)
endif()
