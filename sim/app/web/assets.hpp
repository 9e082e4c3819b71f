#pragma once
// The page's files, built into carsim (the build generates their table from sim/app/web/page).
#include <cstddef>

namespace carsim::web {

struct Asset {
    const char* name;  // path under the page's root: "index.html", "app.js"
    const char* mime;
    const unsigned char* data;
    std::size_t size;
};
extern const Asset kAssets[];
extern const std::size_t kAssetCount;

}  // namespace carsim::web
