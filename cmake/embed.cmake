# parlix_embed(<target> NAMESPACE <ns> ROOT <dir> [FILES <files...>] [DIRECTORIES <dirs...>]
#              [DEPENDS <targets or files...>])
# Builds a static library whose table maps each file's path below ROOT ("/icon.png")
# to its bytes and content type. DIRECTORIES adds every file below each folder, as found when
# the table is generated (for build outputs whose names are not known when CMake runs); name
# what produces them in DEPENDS. The header is <target>.h on the include path.
function(parlix_embed target)
  cmake_parse_arguments(EMB "" "NAMESPACE;ROOT" "FILES;DIRECTORIES;DEPENDS" ${ARGN})
  set(out_dir ${CMAKE_BINARY_DIR}/embedded)
  set(out_cpp ${out_dir}/${target}.cpp)
  set(out_h ${out_dir}/${target}.h)
  list(TRANSFORM EMB_DIRECTORIES PREPEND "--dir=")
  add_custom_command(
    OUTPUT ${out_cpp} ${out_h}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND parlix_embed ${out_cpp} ${out_h} ${EMB_NAMESPACE} ${EMB_ROOT} ${EMB_FILES} ${EMB_DIRECTORIES}
    DEPENDS parlix_embed ${EMB_FILES} ${EMB_DEPENDS}
    COMMENT "Embedding ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out_cpp})
  target_include_directories(${target} PUBLIC ${out_dir} ${CMAKE_SOURCE_DIR}/src)
endfunction()
