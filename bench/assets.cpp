// Loading the main page from the embedded front end: a view's creation to its load-finished
// with every file unpacked from Brotli on request (the program's way) against the same answers
// kept unpacked in memory. Prints the medians and the ratio (aim: at most 1.1). Needs a display
// (run under xvfb-run). A smoke run loads the page once each way, with no warm-up.

#include <brotli/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/assets.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/live/live_support.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/own_front_end.hpp"

#ifndef KAVRA_SOURCE_DIR
#define KAVRA_SOURCE_DIR "."
#endif

namespace kavra::bench::assets {

std::string brotli(const std::string& bytes)
{
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return {};
    out.resize(size);
    return out;
}

// A table built the way the program's generator builds one, from a front-end folder.
struct BuiltTable {
    std::vector<std::string> keys;
    std::vector<std::string> streams;
    std::vector<app::EmbeddedAsset> entries;
    app::AssetIndex index;
    app::AssetTable table;
};

std::unique_ptr<BuiltTable> build_table(const std::filesystem::path& dist)
{
    auto built = std::make_unique<BuiltTable>();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file())
            continue;
        built->keys.push_back("/" + std::filesystem::relative(entry.path(), dist).generic_string());
        built->streams.push_back(brotli(read_file(entry.path())));
    }
    for (std::size_t i = 0; i < built->keys.size(); ++i)
        built->entries.push_back(app::EmbeddedAsset{built->keys[i], built->streams[i]});
    std::vector<std::string_view> keys(built->keys.begin(), built->keys.end());
    auto index = app::build_asset_index(keys);
    if (!index)
        return nullptr;
    built->index = std::move(*index);
    built->table.entries = built->entries;
    built->table.slots = built->index.slots;
    built->table.seed = built->index.seed;
    return built;
}

// Serves the front end unpacked per request, or from answers unpacked once beforehand; every
// other request is answered as the live tests' one-page host answers it.
class AssetsHost final : public test::OnePageHost {
public:
    explicit AssetsHost(const app::AssetTable& table) : OnePageHost({}), table_(table) {}
    platform::SchemeAnswer serve_page(std::string_view uri) override
    {
        if (!unpacked) {
            app::AssetResponse response = app::serve_app_asset(table_, uri, "https://example.invalid");
            return platform::SchemeAnswer{response.status, std::move(response.headers), std::move(response.body), {}, 0};
        }
        std::string key(uri);
        auto found = kept_.find(key);
        if (found == kept_.end()) {
            app::AssetResponse response = app::serve_app_asset(table_, uri, "https://example.invalid");
            found = kept_.emplace(key, platform::SchemeAnswer{response.status, std::move(response.headers),
                                                              std::move(response.body), {}, 0})
                        .first;
        }
        return found->second;
    }

    bool unpacked = false;

private:
    const app::AssetTable& table_;
    std::map<std::string, platform::SchemeAnswer> kept_;
};

// Seconds from a new view of the main page to its load-finished.
double load_once(platform::DesktopShell& shell)
{
    platform::WindowSpec spec;
    spec.label = "main";
    spec.page = "index.html";
    spec.title = "bench";
    platform::WindowEvents events;
    Clock::time_point finished{};
    events.page_loaded = [&](platform::WebWindow&) {
        finished = Clock::now();
        shell.quit();
    };
    auto start = Clock::now();
    auto window = shell.create(spec, events);
    if (!window)
        return -1;
    (*window)->show();
    shell.run();
    (*window)->destroy();
    return std::chrono::duration<double>(finished - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

int run(int, char**)
{
    const int rounds = full_or_smoke(15, 1);
    if (!platform::init_display()) {
        std::printf("no display: run under xvfb-run -a\n");
        return 1;
    }
    std::filesystem::path dist = std::filesystem::path(KAVRA_SOURCE_DIR) / "web" / "dist";
    if (!std::filesystem::exists(dist / "index.html"))
        dist = std::filesystem::path(KAVRA_SOURCE_DIR) / "tests" / "fixtures" / "web";
    auto built = build_table(dist);
    if (!built) {
        std::printf("could not index %s\n", dist.c_str());
        return 1;
    }
    // The table this run builds, in place of one written by the generator.
    use_front_end(built->table);

    std::filesystem::path folder = bench::scratch_folder("kavra-bench-assets");
    auto host = std::make_shared<AssetsHost>(built->table);
    auto shell = platform::make_desktop_shell(host, test::live_shell_settings(folder));
    if (!shell) {
        std::printf("shell: %s\n", shell.error().message.c_str());
        return 1;
    }

    // One warm-up load each (the second also fills the unpacked answers), then alternating.
    for (bool unpacked : {false, true}) {
        host->unpacked = unpacked;
        if (!smoke_run())
            load_once(**shell);
    }
    std::vector<double> packed_times, unpacked_times;
    for (int i = 0; i < rounds; ++i) {
        for (bool unpacked : {false, true}) {
            host->unpacked = unpacked;
            double seconds = load_once(**shell);
            (unpacked ? unpacked_times : packed_times).push_back(seconds);
        }
    }
    double packed = median(packed_times) * 1000;
    double plain = median(unpacked_times) * 1000;
    std::printf("%s: %zu files\n", dist.c_str(), built->keys.size());
    std::printf("view creation to load-finished, median of %d: Brotli %.1f ms, unpacked %.1f ms\n", rounds, packed, plain);
    std::printf("Brotli / unpacked = %.2f (aim: at most 1.1)\n", packed / plain);

    std::filesystem::remove_all(folder);
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::assets
