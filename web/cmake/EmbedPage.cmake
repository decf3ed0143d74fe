# Writes a C++ source that holds the page's files as byte arrays, with the path each is served
# at and its content type.
#   cmake -DOUTPUT=PageAssets.cpp -DPAGE_DIR=web/page -P EmbedPage.cmake

file(GLOB FILES ${PAGE_DIR}/*)
list(SORT FILES)
set(entries "")
set(arrays "")
set(index 0)
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  get_filename_component(extension ${file} LAST_EXT)
  if(name STREQUAL "index.html")
    set(path "/")
  else()
    set(path "/${name}")
  endif()
  if(extension STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(extension STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(extension STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(extension STREQUAL ".svg")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "${file}: no content type is known for ${extension} files")
  endif()
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Lines of 32 bytes keep the generated file readable in a diff or a debugger.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "// ${name}\nconstexpr unsigned char asset${index}[] = {\n    ${bytes}0x00};\n\n")
  string(APPEND entries "    {\"${path}\", \"${type}\", {reinterpret_cast<const char*>(asset${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from web/page by web/cmake/EmbedPage.cmake: edit those files, not this one.
#include \"web/PageAssets.h\"

namespace Tolvar::web {

namespace {

${arrays}const PageAsset assets[] = {
${entries}};

}  // namespace

std::span<const PageAsset> pageAssets() { return assets; }

}  // namespace Tolvar::web
")
# Written only when it changed, so an unchanged page rebuilds nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${content}")
