# Builds the page into its build folder (dist/) under the names the document and the asset table use:
# the document, the style sheet and the icon as they are, the script bundled with what it imports.
# Run as: cmake -DZU_UI_SOURCE=<ui folder> -DZU_UI_DIST=<dist folder> -P make_dist.cmake
if(NOT DEFINED ZU_UI_SOURCE OR NOT DEFINED ZU_UI_DIST)
    message(FATAL_ERROR "make_dist.cmake needs ZU_UI_SOURCE and ZU_UI_DIST")
endif()

set(script_name assets/index-CBHs8LVZ.js)
set(style_name assets/index-zq-sTKDA.css)

# The document names the script and the style sheet itself; a build whose names disagree with it
# would show a blank window, so stop here instead.
file(READ ${ZU_UI_SOURCE}/index.html document)
foreach(name ${script_name} ${style_name})
    string(FIND "${document}" "\"/${name}\"" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "index.html does not refer to /${name}")
    endif()
endforeach()

# The script and the libraries it imports (from ui/node_modules, as the lock file pins them) become
# the one module the document loads; esbuild comes from the same lock file.
set(esbuild ${ZU_UI_SOURCE}/node_modules/.bin/esbuild)
if(NOT EXISTS ${esbuild})
    message(FATAL_ERROR "${esbuild} is missing: run scripts/install-deps (or npm ci in ${ZU_UI_SOURCE})")
endif()

file(MAKE_DIRECTORY ${ZU_UI_DIST}/assets)
file(COPY_FILE ${ZU_UI_SOURCE}/index.html ${ZU_UI_DIST}/index.html)
execute_process(
    COMMAND ${esbuild} ${ZU_UI_SOURCE}/src/main.js --bundle --format=esm --charset=utf8 --log-level=warning
            --outfile=${ZU_UI_DIST}/${script_name}
    WORKING_DIRECTORY ${ZU_UI_SOURCE}
    RESULT_VARIABLE bundled)
if(NOT bundled EQUAL 0)
    message(FATAL_ERROR "bundling the page script failed (above)")
endif()
file(COPY_FILE ${ZU_UI_SOURCE}/src/style.css ${ZU_UI_DIST}/${style_name})
file(COPY_FILE ${ZU_UI_SOURCE}/icon.svg ${ZU_UI_DIST}/icon.svg)
