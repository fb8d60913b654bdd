// The page's files, built into the program (cmake/web_assets.cmake).
#pragma once

#include <cstddef>
#include <string_view>

namespace hfamp {

struct WebAsset {
    const char* path;         // "/", "/panel.js", "/uplot/uPlot.iife.min.js", ...
    const char* contentType;
    std::string_view body;
};

extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

// The asset served at `path`, nullptr for none.
const WebAsset* FindWebAsset(std::string_view path);

}  // namespace hfamp
