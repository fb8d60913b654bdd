/*
 * Looks a request path up among the built-in files by exact, linear match.
 */
#include "web/web_assets.h"

namespace hfamp {

const WebAsset* FindWebAsset(std::string_view path) {
    for (std::size_t i = 0; i < kWebAssetCount; ++i)
        if (path == kWebAssets[i].path) return &kWebAssets[i];
    return nullptr;
}

}  // namespace hfamp
