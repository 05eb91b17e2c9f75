# The page's files are embedded into the executable: `npm run build` makes them (only when a page source, a
# package file or a package's patch changed: frontend/patches, which `npm ci` applies), then embed_frontend turns
# them into frontend_assets.cpp (rewritten only when the page's output changed), which is compiled into
# kestrune_page, a library the application links.

find_program(NPM_EXECUTABLE npm REQUIRED)

set(KESTRUNE_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(KESTRUNE_FRONTEND_DIST ${PROJECT_BINARY_DIR}/frontend-dist)
set(KESTRUNE_FRONTEND_STAMP ${PROJECT_BINARY_DIR}/frontend-dist.stamp)
set(KESTRUNE_FRONTEND_CPP ${PROJECT_BINARY_DIR}/generated/frontend_assets.cpp)
set(KESTRUNE_WINDOW_ICON ${PROJECT_SOURCE_DIR}/icons/32x32.png)

file(GLOB_RECURSE _frontend_sources CONFIGURE_DEPENDS
  ${KESTRUNE_FRONTEND_DIR}/src/*
  ${KESTRUNE_FRONTEND_DIR}/public/*
  ${KESTRUNE_FRONTEND_DIR}/patches/*)
set(_frontend_inputs
  ${_frontend_sources}
  ${KESTRUNE_FRONTEND_DIR}/index.html
  ${KESTRUNE_FRONTEND_DIR}/package.json
  ${KESTRUNE_FRONTEND_DIR}/package-lock.json
  ${KESTRUNE_FRONTEND_DIR}/vite.config.ts
  ${KESTRUNE_FRONTEND_DIR}/tsconfig.json)

# Each build folder gets its own output folder, so debug, asan and release builds never write into each other.
add_custom_command(
  OUTPUT ${KESTRUNE_FRONTEND_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env NODE_ENV=production
          ${NPM_EXECUTABLE} run --silent build -- --outDir ${KESTRUNE_FRONTEND_DIST} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${KESTRUNE_FRONTEND_STAMP}
  WORKING_DIRECTORY ${KESTRUNE_FRONTEND_DIR}
  DEPENDS ${_frontend_inputs}
  COMMENT "Building the page (npm run build)"
  VERBATIM)

add_executable(embed_frontend ${PROJECT_SOURCE_DIR}/cmake/embed_frontend.cpp)
target_link_libraries(embed_frontend PRIVATE kestrune_options PkgConfig::BROTLI PkgConfig::SODIUM PkgConfig::PNG)

add_custom_command(
  OUTPUT ${KESTRUNE_FRONTEND_CPP}
  COMMAND embed_frontend ${KESTRUNE_FRONTEND_DIST} ${KESTRUNE_WINDOW_ICON} ${KESTRUNE_FRONTEND_CPP}
  DEPENDS embed_frontend ${KESTRUNE_FRONTEND_STAMP} ${KESTRUNE_WINDOW_ICON}
  COMMENT "Embedding the page's files"
  VERBATIM)

# A library of its own, so that the start-up benchmark's shell links the same table without compiling it again.
add_library(kestrune_page STATIC ${KESTRUNE_FRONTEND_CPP})
target_include_directories(kestrune_page PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kestrune_page PUBLIC kestrune_options)
target_link_libraries(kestrune_app PUBLIC kestrune_page)
