# Every target links corvalis_sanitizers, so one cache value turns the
# sanitizers on for the libraries and the tests alike.
add_library(corvalis_sanitizers INTERFACE)
if(CORVALIS_SANITIZE)
  target_compile_options(corvalis_sanitizers INTERFACE
    -fsanitize=${CORVALIS_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(corvalis_sanitizers INTERFACE -fsanitize=${CORVALIS_SANITIZE})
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
