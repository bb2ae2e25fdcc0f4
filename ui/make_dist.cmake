# Copies the page sources into the build folder of the page (dist/) under the names the document and
# the asset table use. Run as: cmake -DZU_UI_SOURCE=<ui folder> -DZU_UI_DIST=<dist folder> -P make_dist.cmake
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

file(MAKE_DIRECTORY ${ZU_UI_DIST}/assets)
file(COPY_FILE ${ZU_UI_SOURCE}/index.html ${ZU_UI_DIST}/index.html)
file(COPY_FILE ${ZU_UI_SOURCE}/src/main.js ${ZU_UI_DIST}/${script_name})
file(COPY_FILE ${ZU_UI_SOURCE}/src/style.css ${ZU_UI_DIST}/${style_name})
file(COPY_FILE ${ZU_UI_SOURCE}/icon.svg ${ZU_UI_DIST}/icon.svg)
