# vtr_embed_pages(<target> NAME <fn> DIR <folder> FILES <file>...)
# Compresses each file with the brotli tool at build time and compiles a byte table into
# <target>. The table is reached through `const webview::AssetTable& <fn>()`, declared in the
# generated header "embedded/<fn>.hpp"; keys are "/" plus the file's path below DIR.
find_program(VTR_BROTLI_EXECUTABLE brotli REQUIRED)
set(VTR_EMBED_TABLE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_table.cmake CACHE INTERNAL "")

function(vtr_embed_pages target)
  cmake_parse_arguments(A "" "NAME;DIR" "FILES" ${ARGN})
  if(NOT A_NAME OR NOT A_DIR OR NOT A_FILES)
    message(FATAL_ERROR "vtr_embed_pages(${target}): NAME, DIR and FILES are required")
  endif()
  get_filename_component(src_dir ${A_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded_${A_NAME})
  set(compressed)
  foreach(f IN LISTS A_FILES)
    set(in ${src_dir}/${f})
    set(out ${out_dir}/br/${f}.br)
    get_filename_component(out_parent ${out} DIRECTORY)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_parent}
      COMMAND ${VTR_BROTLI_EXECUTABLE} --quality=11 --force --output=${out} ${in}
      DEPENDS ${in}
      COMMENT "brotli ${f}"
      VERBATIM)
    list(APPEND compressed ${out})
  endforeach()
  string(REPLACE ";" "|" files_arg "${A_FILES}")
  add_custom_command(
    OUTPUT ${out_dir}/${A_NAME}.cpp ${out_dir}/embedded/${A_NAME}.hpp
    COMMAND ${CMAKE_COMMAND} -DNAME=${A_NAME} -DSRC_DIR=${src_dir} -DOUT_DIR=${out_dir}
            "-DFILES=${files_arg}" -P ${VTR_EMBED_TABLE_SCRIPT}
    DEPENDS ${compressed} ${VTR_EMBED_TABLE_SCRIPT}
    COMMENT "asset table ${A_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_dir}/${A_NAME}.cpp ${out_dir}/embedded/${A_NAME}.hpp)
  target_include_directories(${target} PUBLIC ${out_dir})
  if(NOT target STREQUAL "vtr_webview")
    target_link_libraries(${target} PUBLIC vtr_webview)
  endif()
endfunction()
