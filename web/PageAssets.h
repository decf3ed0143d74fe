#pragma once

// The dashboard's page: the files of web/page, built into the binary (see cmake/EmbedPage.cmake),
// so the page needs nothing from the network or the disk.

#include <span>
#include <string_view>

namespace Tolvar::web {

struct PageAsset {
    std::string_view path;         ///< "/" for index.html, else "/" and the file's name
    std::string_view contentType;  ///< "text/html; charset=utf-8", ...
    std::string_view body;
};

std::span<const PageAsset> pageAssets();

}  // namespace Tolvar::web
