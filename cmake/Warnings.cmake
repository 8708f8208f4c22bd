option(CORVALIS_WERROR "Treat compiler warnings in our own code as errors" OFF)

add_library(corvalis_warnings INTERFACE)
target_compile_options(corvalis_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wconversion -Wsign-conversion)
if(CORVALIS_WERROR)
  target_compile_options(corvalis_warnings INTERFACE -Werror)
endif()
# GCC's manual warns that its sanitizers make -Wmaybe-uninitialized give false
# warnings; GCC 12 gives them inside libstdc++'s <regex>. The builds without
# sanitizers keep the warning.
if(CORVALIS_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(corvalis_warnings INTERFACE -Wno-maybe-uninitialized)
endif()

# The flags every module library and test shares.
function(corvalis_module target)
  target_link_libraries(${target} PUBLIC corvalis_sanitizers PRIVATE corvalis_warnings)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()
