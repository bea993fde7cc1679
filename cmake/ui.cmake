# Builds the page in ui/ into the build folder's ui/dist (npm ci when the lock file changes, once
# for every build folder: cmake/npm_install.cmake; then
# the Vite build) and embeds it into the core as parlix::ui::files() / find(). Nothing of the
# build is written into the source tree but ui/node_modules. The build fails when the packages it
# bundles no longer match resources/package/page-licenses.txt (scripts/page-licenses).
#
# PARLIX_UI_PREBUILT names a page built before (the `dist` folder of `npm run build`): it is
# embedded as it stands, and neither npm nor the registry is needed, as a package build offline
# wants.
set(PARLIX_UI_PREBUILT "" CACHE PATH "An already built page (its dist folder) to embed instead of building ui/")
set(PARLIX_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(parlix_ui_stamps ${CMAKE_BINARY_DIR}/ui)

if(PARLIX_UI_PREBUILT)
  get_filename_component(PARLIX_UI_DIST "${PARLIX_UI_PREBUILT}" ABSOLUTE)
  if(NOT EXISTS "${PARLIX_UI_DIST}/index.html")
    message(FATAL_ERROR "PARLIX_UI_PREBUILT: ${PARLIX_UI_DIST} holds no built page (no index.html)")
  endif()
  file(GLOB_RECURSE parlix_ui_built CONFIGURE_DEPENDS ${PARLIX_UI_DIST}/*)
  parlix_embed(parlix_ui NAMESPACE parlix::ui ROOT ${PARLIX_UI_DIST}
    DIRECTORIES ${PARLIX_UI_DIST} DEPENDS ${parlix_ui_built})
  target_link_libraries(parlix_core PUBLIC parlix_ui)
  return()
endif()

find_program(NPM_EXECUTABLE npm REQUIRED)
set(PARLIX_UI_DIST ${CMAKE_BINARY_DIR}/ui/dist)

file(GLOB_RECURSE parlix_ui_sources CONFIGURE_DEPENDS ${PARLIX_UI_DIR}/src/* ${PARLIX_UI_DIR}/public/*)
list(FILTER parlix_ui_sources EXCLUDE REGEX "\\.test\\.js$")

add_custom_command(
  OUTPUT ${parlix_ui_stamps}/npm-ci.stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${parlix_ui_stamps}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${PARLIX_UI_DIR} -DNPM=${NPM_EXECUTABLE} -P
    ${CMAKE_SOURCE_DIR}/cmake/npm_install.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${parlix_ui_stamps}/npm-ci.stamp
  WORKING_DIRECTORY ${PARLIX_UI_DIR}
  DEPENDS ${PARLIX_UI_DIR}/package.json ${PARLIX_UI_DIR}/package-lock.json
  COMMENT "Installing the page's packages"
  VERBATIM)

add_custom_command(
  OUTPUT ${parlix_ui_stamps}/build.stamp ${PARLIX_UI_DIST}/index.html
  COMMAND ${CMAKE_COMMAND} -E env PARLIX_PAGE_LICENSES=${CMAKE_SOURCE_DIR}/resources/package/page-licenses.txt
    ${NPM_EXECUTABLE} run --silent build -- --outDir ${PARLIX_UI_DIST}
  COMMAND ${CMAKE_COMMAND} -E touch ${parlix_ui_stamps}/build.stamp
  WORKING_DIRECTORY ${PARLIX_UI_DIR}
  DEPENDS ${parlix_ui_stamps}/npm-ci.stamp ${parlix_ui_sources} ${PARLIX_UI_DIR}/index.html
    ${PARLIX_UI_DIR}/vite.config.js ${PARLIX_UI_DIR}/svelte.config.js
    ${CMAKE_SOURCE_DIR}/resources/package/page-licenses.txt
  COMMENT "Building the page"
  VERBATIM)

parlix_embed(parlix_ui NAMESPACE parlix::ui ROOT ${PARLIX_UI_DIST}
  DIRECTORIES ${PARLIX_UI_DIST} DEPENDS ${parlix_ui_stamps}/build.stamp)
target_link_libraries(parlix_core PUBLIC parlix_ui)
