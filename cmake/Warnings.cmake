add_library(corvalis_warnings INTERFACE)
target_compile_options(corvalis_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wconversion -Wsign-conversion)

# The flags every module library and test shares.
function(corvalis_module target)
  target_link_libraries(${target} PUBLIC corvalis_sanitizers PRIVATE corvalis_warnings)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()
