# Every target links corvalis_sanitizers, so one cache value turns the
# sanitizers on for the libraries and the tests alike.
add_library(corvalis_sanitizers INTERFACE)
if(CORVALIS_SANITIZE)
  target_compile_options(corvalis_sanitizers INTERFACE
    -fsanitize=${CORVALIS_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(corvalis_sanitizers INTERFACE -fsanitize=${CORVALIS_SANITIZE})
endif()
