# Writes a C++ source that defines zu::config::icon_png() with the bytes of INPUT. Run with cmake -P.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include \"config/app_config.h\"\n"
    "namespace zu::config {\nnamespace {\nconst char kIcon[] = {${bytes}};\n}\n"
    "std::string_view icon_png() { return {kIcon, ${size}}; }\n}  // namespace zu::config\n")
