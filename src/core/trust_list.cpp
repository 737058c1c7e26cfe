#include "core/trust_list.hpp"

#include <mutex>

#include "core/store.hpp"

namespace kavra {

namespace {

// One lock for every list: changes are rare and short, and a single lock cannot be taken
// under two names for the same file.
std::mutex& trust_lists_mutex()
{
    static std::mutex mutex;
    return mutex;
}

}  // namespace

Json trust_list_read(const std::filesystem::path& file)
{
    auto text = read_text_file(file);
    if (!text)
        return Json::object();
    // The parser refuses text that is not UTF-8, so such a file reads as empty too.
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object())
        return Json::object();
    return std::move(parsed).value();
}

Result<void> trust_list_set(const std::filesystem::path& file, const std::filesystem::path& folder,
                            std::optional<std::string_view> fingerprint)
{
    std::lock_guard guard(trust_lists_mutex());
    Json list = trust_list_read(file);
    std::string key = path_display_string(folder);
    if (fingerprint)
        list[key] = std::string(*fingerprint);
    else
        list.erase(key);
    // Written through a temporary file: a crash mid-write keeps the old list whole.
    return write_atomic(file, dump_pretty(list));
}

bool trust_list_contains(const std::filesystem::path& file, const std::filesystem::path& folder)
{
    return trust_list_read(file).contains(path_display_string(folder));
}

bool trust_list_matches(const std::filesystem::path& file, const std::filesystem::path& folder,
                        std::string_view fingerprint)
{
    if (fingerprint.empty())
        return false;
    Json list = trust_list_read(file);
    auto it = list.find(path_display_string(folder));
    return it != list.end() && it->is_string() && it->get_ref<const std::string&>() == fingerprint;
}

ProjectTrust project_trust(const std::filesystem::path& file, const std::filesystem::path& folder,
                           std::string_view fingerprint, bool has_content)
{
    ProjectTrust out;
    if (!has_content)
        return out;
    out.trusted = trust_list_matches(file, folder, fingerprint);
    out.changed = !out.trusted && trust_list_contains(file, folder);
    return out;
}

Result<void> trust_shown_project(const std::filesystem::path& file, const std::filesystem::path& folder,
                                 std::string_view shown, std::string_view current, Result<void> usable)
{
    if (current != shown)
        return Error("файлы изменились — посмотрите их снова");
    if (!usable)
        return usable.error();
    return trust_list_set(file, folder, current);
}

}  // namespace kavra
