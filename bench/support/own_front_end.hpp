// The desktop benchmarks serve their own pages, so their executable embeds no front end: the
// table of embedded files is the one a benchmark hands over here, and empty until then.
#pragma once

namespace kavra::app {
struct AssetTable;
}

namespace kavra::bench {

// Makes `table` the program's embedded front end; it must outlive every use. Call before the
// first page is served.
void use_front_end(const app::AssetTable& table);

}  // namespace kavra::bench
