# Writes OUT, a C++ source holding the control page's files from WEB_DIR as byte arrays, and the
# table that maps request paths to them. Run as: cmake -DWEB_DIR=... -DOUT=... -P embed_web.cmake
set(paths "/" "/app.js" "/style.css")
set(names "index.html" "app.js" "style.css")
set(types "text/html" "text/javascript" "text/css")

set(arrays "")
set(table "")
set(n 0)
foreach(path name type IN ZIP_LISTS paths names types)
  file(READ "${WEB_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" len)
  if(len EQUAL 0)
    message(FATAL_ERROR "web/${name} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "// web/${name}\nconstexpr char kFile${n}[] = {${bytes}};\n")
  string(APPEND table
    "      {\"${path}\", {std::string_view(kFile${n}, sizeof kFile${n}), \"${type}; charset=utf-8\"}},\n")
  math(EXPR n "${n} + 1")
endforeach()

file(WRITE "${OUT}.tmp" "// Generated from web/ by embed_web.cmake; do not edit.
#include \"internal/poolapp/web_files.hpp\"

namespace quorvia::poolapp {
namespace {
${arrays}}  // namespace

const std::map<std::string, WebFile, std::less<>>& webFiles() {
  static const std::map<std::string, WebFile, std::less<>> files = {
${table}  };
  return files;
}

}  // namespace quorvia::poolapp
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
