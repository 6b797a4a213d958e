# Compiled-in data of the application: the capability file and the 32×32 window icon (into the
# library), and the built front end (into the program, as an object library, so that a test
# program can link the same library with pages of its own).
set(ZEMTA_GENERATED_DIR "${CMAKE_CURRENT_BINARY_DIR}/zemta_generated")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/capabilities/desktop.json" "${CMAKE_SOURCE_DIR}/icons/32x32.rgba")

file(READ "${CMAKE_SOURCE_DIR}/capabilities/desktop.json" ZEMTA_CAPABILITY_TEXT)
file(WRITE "${ZEMTA_GENERATED_DIR}/desktop_capability.inc.tmp"
  "constexpr const char* kDesktopCapability = R\"zemta_json(${ZEMTA_CAPABILITY_TEXT})zemta_json\";\n")
file(COPY_FILE "${ZEMTA_GENERATED_DIR}/desktop_capability.inc.tmp"
  "${ZEMTA_GENERATED_DIR}/desktop_capability.inc" ONLY_IF_DIFFERENT)

file(READ "${CMAKE_SOURCE_DIR}/icons/32x32.rgba" ZEMTA_ICON_HEX HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," ZEMTA_ICON_BYTES "${ZEMTA_ICON_HEX}")
file(WRITE "${ZEMTA_GENERATED_DIR}/window_icon.inc.tmp"
  "constexpr std::uint8_t kWindowIcon[] = {${ZEMTA_ICON_BYTES}};\n")
file(COPY_FILE "${ZEMTA_GENERATED_DIR}/window_icon.inc.tmp"
  "${ZEMTA_GENERATED_DIR}/window_icon.inc" ONLY_IF_DIFFERENT)
target_include_directories(zemta_lib PRIVATE "${CMAKE_CURRENT_BINARY_DIR}")

add_library(zemta_web_files OBJECT)
target_link_libraries(zemta_web_files PRIVATE shell)
# The ten files of the manifest's embedded set, as the front-end build names them; without them
# the program would start and serve nothing, so the build stops instead.
shell_embed_files(zemta_web_files "${ZEMTA_WEB_DIST}" "zemta::embedded_files" REQUIRE
  index.html icon.svg assets/index-*.js assets/index-*.css assets/vendor-*.js
  assets/primitives-*.js assets/validation-*.js assets/slide-html-*.js assets/pdf-*.js
  assets/pdf.worker.min-*.mjs)

function(zemta_link_web_files)
  if(TARGET zemta)
    target_link_libraries(zemta PRIVATE zemta_web_files)
  endif()
endfunction()
cmake_language(DEFER CALL zemta_link_web_files)
