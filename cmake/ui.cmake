# Builds the page in ui/ into the build folder's ui/dist (npm ci when the lock file changes, then
# the Vite build) and embeds it into the core as parlix::ui::files() / find(). Nothing of the
# build is written into the source tree but ui/node_modules.
find_program(NPM_EXECUTABLE npm REQUIRED)
set(PARLIX_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(parlix_ui_stamps ${CMAKE_BINARY_DIR}/ui)
set(PARLIX_UI_DIST ${CMAKE_BINARY_DIR}/ui/dist)

file(GLOB_RECURSE parlix_ui_sources CONFIGURE_DEPENDS ${PARLIX_UI_DIR}/src/* ${PARLIX_UI_DIR}/public/*)
list(FILTER parlix_ui_sources EXCLUDE REGEX "\\.test\\.js$")

add_custom_command(
  OUTPUT ${parlix_ui_stamps}/npm-ci.stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${parlix_ui_stamps}
  COMMAND ${NPM_EXECUTABLE} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${parlix_ui_stamps}/npm-ci.stamp
  WORKING_DIRECTORY ${PARLIX_UI_DIR}
  DEPENDS ${PARLIX_UI_DIR}/package.json ${PARLIX_UI_DIR}/package-lock.json
  COMMENT "Installing the page's packages"
  VERBATIM)

add_custom_command(
  OUTPUT ${parlix_ui_stamps}/build.stamp ${PARLIX_UI_DIST}/index.html
  COMMAND ${NPM_EXECUTABLE} run --silent build -- --outDir ${PARLIX_UI_DIST}
  COMMAND ${CMAKE_COMMAND} -E touch ${parlix_ui_stamps}/build.stamp
  WORKING_DIRECTORY ${PARLIX_UI_DIR}
  DEPENDS ${parlix_ui_stamps}/npm-ci.stamp ${parlix_ui_sources} ${PARLIX_UI_DIR}/index.html
    ${PARLIX_UI_DIR}/vite.config.js ${PARLIX_UI_DIR}/svelte.config.js
  COMMENT "Building the page"
  VERBATIM)

parlix_embed(parlix_ui NAMESPACE parlix::ui ROOT ${PARLIX_UI_DIST}
  DIRECTORIES ${PARLIX_UI_DIST} DEPENDS ${parlix_ui_stamps}/build.stamp)
target_link_libraries(parlix_core PUBLIC parlix_ui)
