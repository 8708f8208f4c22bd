# corvalis_embed(TARGET NAME FILE): puts FILE's bytes into TARGET, readable as
#   std::string_view corvalis::embedded::NAME()
# declared in the generated header "embedded/NAME.h". The bytes go in with the
# assembler's .incbin, so even large files cost nothing at configure time.
function(corvalis_embed target name file)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  file(MAKE_DIRECTORY ${dir}/embedded)
  set(asm ${dir}/${name}.S)
  set(header ${dir}/embedded/${name}.h)
  set(source ${dir}/${name}.cpp)
  # A compiler cache hashes the assembler source, not the file it includes:
  # the file's own hash in it makes a changed file build anew. Configuring
  # again when the file changes keeps that hash current.
  file(SHA256 ${file} hash)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(WRITE ${asm}.in
    "    /* ${hash} */\n"
    "    .section .rodata\n"
    "    .global corvalis_embedded_${name}_begin\n"
    "    .global corvalis_embedded_${name}_end\n"
    "    .balign 16\n"
    "corvalis_embedded_${name}_begin:\n"
    "    .incbin \"${file}\"\n"
    "corvalis_embedded_${name}_end:\n"
    "    .byte 0\n"
    "    .section .note.GNU-stack,\"\",@progbits\n")
  configure_file(${asm}.in ${asm} COPYONLY)
  file(WRITE ${header}.in
    "#pragma once\n#include <string_view>\n"
    "namespace corvalis::embedded {\n"
    "[[nodiscard]] std::string_view ${name}();\n"
    "}\n")
  configure_file(${header}.in ${header} COPYONLY)
  file(WRITE ${source}.in
    "#include \"embedded/${name}.h\"\n"
    "extern \"C\" const char corvalis_embedded_${name}_begin[];\n"
    "extern \"C\" const char corvalis_embedded_${name}_end[];\n"
    "namespace corvalis::embedded {\n"
    "std::string_view ${name}() {\n"
    "    return {corvalis_embedded_${name}_begin,\n"
    "            static_cast<std::size_t>(corvalis_embedded_${name}_end - corvalis_embedded_${name}_begin)};\n"
    "}\n}\n")
  configure_file(${source}.in ${source} COPYONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${target} PRIVATE ${asm} ${source})
  target_include_directories(${target} PUBLIC ${dir})
endfunction()
