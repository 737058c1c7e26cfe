/*
 * Answers requests for embedded files through a pointer set at run time, falling back to a static
 * empty table.
 */
#include "own_front_end.hpp"

#include "app/assets.hpp"

namespace kavra::bench {

namespace {

const app::AssetTable* chosen = nullptr;

}  // namespace

void use_front_end(const app::AssetTable& table)
{
    chosen = &table;
}

}  // namespace kavra::bench

const kavra::app::AssetTable& kavra::app::embedded_assets()
{
    static const AssetTable none{};
    return bench::chosen ? *bench::chosen : none;
}
