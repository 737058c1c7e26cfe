/*
 * Reads the settings object from disk, turns it into a checked record, and merges the record back
 * into the file. Members from the stored file and members from a patch both pass through
 * `apply_key`, so one set of limits covers both; `from_map` skips a refused member, while `update`
 * stops at it. The public operations take the mutex, load the stored object and build a fresh
 * record from it; the two that write then change that record and pass it with the stored object to
 * `save`. A new setting must be known to both `apply_key` and `to_json`, or it will not survive a
 * save and reload.
 */
#include "core/settings.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

#include "core/store.hpp"
#include "core/text.hpp"

namespace kavra {

namespace {

// The limits ending in `chars` are compared with `text::char_count`, the one ending in `bytes`
// with the string's size. This one bounds the two model settings and also each entry of
// `favorites`.
constexpr std::size_t max_model_chars = 300;
constexpr std::size_t max_favorites = 200;
constexpr std::size_t max_groups = 100;
constexpr std::size_t max_accelerator_chars = 40;
constexpr std::size_t max_group_id_bytes = 40;
// The refusal in `apply_groups` spells out the 60, so the number and that message change together.
constexpr std::size_t max_group_name_chars = 60;

// Ties a JSON key to a record field through a member pointer, so that `apply_key` and `to_json`
// work from the same row and cannot disagree on the spelling of a key.
struct BoolKey {
    std::string_view key;
    bool AppSettings::*member;
};

constexpr BoolKey bool_keys[] = {
    {"shortcut", &AppSettings::shortcut},
    {"trayHintShown", &AppSettings::tray_hint_shown},
    {"sidebar", &AppSettings::sidebar},
    {"memory", &AppSettings::memory},
    {"showReasoning", &AppSettings::show_reasoning},
    {"groupExplore", &AppSettings::group_explore},
    {"groupCommands", &AppSettings::group_commands},
    {"notifications", &AppSettings::notifications},
    {"codeWrap", &AppSettings::code_wrap},
    {"codeLineNumbers", &AppSettings::code_line_numbers},
    {"keepAwake", &AppSettings::keep_awake},
    {"notificationSound", &AppSettings::notification_sound},
    {"computerUse", &AppSettings::computer_use},
};

// The position of a word is the numeric value of its `Theme` enumerator: `apply_key` casts the
// index to the enum and `to_json` indexes with the enum. Reordering one without the other would
// change what stored themes mean.
constexpr std::string_view theme_words[] = {"system", "light", "dark"};
constexpr std::string_view group_colors[] = {"gray", "red", "orange", "yellow", "green", "blue", "purple"};
constexpr std::uint32_t archive_days[] = {0, 3, 7, 14, 30};

// Builds a refusal around a name in guillemets: `quoted("неизвестная настройка ", "foo")` gives
// "неизвестная настройка «foo»".
std::string quoted(std::string_view before, std::string_view name, std::string_view after = {})
{
    std::string text(before);
    text += "«";
    text += name;
    text += "»";
    text += after;
    return text;
}

template<typename Range>
bool contains(const Range& range, std::string_view word)
{
    return std::find(std::begin(range), std::end(range), word) != std::end(range);
}

bool is_keybinding_id(std::string_view id)
{
    return contains(keybinding_command_ids, id);
}

// A group id is checked byte by byte, never trimmed.
bool is_valid_group_id(std::string_view id)
{
    // Emptiness needs its own test because `all_of` is true for an empty range. The explicit ASCII
    // ranges below keep the result independent of the locale, and bytes of non-ASCII letters fall
    // outside them.
    if (id.empty() || id.size() > max_group_id_bytes)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Null clears the field, which is also its default in the record. The field is assigned only after
// both checks, so a refusal leaves it as it was.
Result<void> apply_model(std::string& field, std::string_view key, const Json& value, bool trimmed)
{
    if (value.is_null()) {
        field.clear();
        return {};
    }
    if (!value.is_string())
        return Error(quoted("настройка ", key, ": ожидалась строка"));
    const auto& text = value.get_ref<const std::string&>();
    // The limit counts the text as sent, before any trimming.
    if (text::char_count(text) > max_model_chars)
        return Error(quoted("настройка ", key, ": слишком длинная строка"));
    // With trimming on, 299 characters plus two spaces are still refused, since 301 were counted
    // above.
    field = trimmed ? std::string(text::trim(text)) : text;
    return {};
}

Result<void> apply_zoom(AppSettings& record, const Json& value)
{
    if (value.is_null()) {
        record.zoom = AppSettings{}.zoom;
        return {};
    }
    if (!value.is_number())
        return Error("настройка «zoom»: ожидалось число");
    // A number out of range is adjusted, not refused: 5 becomes 1.6. Rounding keeps two decimals,
    // so 1.234 becomes 1.23, and it cannot leave the range because both bounds have at most two
    // decimals themselves.
    double zoom = std::clamp(value.get<double>(), 0.7, 1.6);
    record.zoom = std::round(zoom * 100.0) / 100.0;
    return {};
}

Result<void> apply_code_font_size(AppSettings& record, const Json& value)
{
    if (value.is_null()) {
        record.code_font_size = AppSettings{}.code_font_size;
        return {};
    }
    if (!value.is_number())
        return Error("настройка «codeFontSize»: ожидалось число");
    // Rounds to a whole size before limiting it to 11 to 20: 13.5 gives 14, 10.6 gives 11 and 25
    // gives 20. The clamp has to come before the cast, because converting a double outside the
    // range of the integer type is undefined.
    double size = std::max(std::round(value.get<double>()), 0.0);
    record.code_font_size = static_cast<std::uint32_t>(std::clamp(size, 11.0, 20.0));
    return {};
}

Result<void> apply_auto_archive_days(AppSettings& record, const Json& value)
{
    if (value.is_null()) {
        record.auto_archive_days = AppSettings{}.auto_archive_days;
        return {};
    }
    // Only a non-negative integer counts: 7.0 is a fraction as the JSON text wrote it.
    bool whole = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    if (whole) {
        // Compared at 64 bits, so a large number such as 4294967303 (2^32 + 7) is refused instead
        // of wrapping to an allowed 7.
        auto days = value.get<std::uint64_t>();
        for (auto allowed : archive_days) {
            if (days == allowed) {
                record.auto_archive_days = allowed;
                return {};
            }
        }
    }
    // Reached by a value of the wrong kind and by a whole number off the list, such as 5; the
    // record keeps its earlier value.
    return Error("настройка «autoArchiveDays»: 0, 3, 7, 14 или 30");
}

// The new list is built aside and moved in at the end, so a refusal at any entry leaves the
// record's list unchanged.
Result<void> apply_favorites(AppSettings& record, const Json& value)
{
    if (value.is_null()) {
        record.favorites.clear();
        return {};
    }
    const char* not_a_list = "настройка «favorites»: ожидался список строк";
    if (!value.is_array())
        return Error(not_a_list);
    // Counts the entries as given, before duplicates are dropped: 201 copies of one model are
    // refused.
    if (value.size() > max_favorites)
        return Error("настройка «favorites»: слишком много моделей");
    std::vector<std::string> favorites;
    std::set<std::string, std::less<>> seen;
    for (const auto& item : value) {
        if (!item.is_string())
            return Error(not_a_list);
        const auto& model = item.get_ref<const std::string&>();
        if (text::char_count(model) > max_model_chars)
            return Error("настройка «favorites»: слишком длинная строка");
        // The set only detects repeats; the vector keeps the order of first appearance, so ["b",
        // "a", "b"] becomes ["b", "a"]. Entries are not trimmed, so two that differ by a space
        // both stay.
        if (seen.insert(model).second)
            favorites.push_back(model);
    }
    record.favorites = std::move(favorites);
    return {};
}

// Merges instead of replacing: a toggle absent from the object keeps its current value, and null
// for the whole object resets all three. With {"thinking": false, "webSearch": 1}, `thinking`
// turns false before `webSearch` is refused. `update` then drops its local record, while
// `from_map` keeps the change.
Result<void> apply_toggles(AppSettings& record, const Json& value)
{
    if (value.is_null()) {
        record.toggles = Toggles{};
        return {};
    }
    if (!value.is_object())
        return Error("настройка «toggles»: ожидался объект {webSearch, thinking, mode}");
    // Each member lands at once, so a later refusal keeps the earlier members applied.
    for (const auto& [name, member] : value.items()) {
        if (name == "mode") {
            if (member.is_null()) {
                record.toggles.mode = Toggles{}.mode;
                continue;
            }
            // A member that is not a string becomes an empty optional here, so a wrong type and an
            // unknown word share one refusal.
            auto mode = member.is_string() ? parse_permission_mode(member.get_ref<const std::string&>())
                                           : std::nullopt;
            if (!mode)
                return Error("переключатель «mode»: ожидалось default, acceptEdits, guarded, bypass или plan");
            record.toggles.mode = *mode;
        } else if (name == "thinking" || name == "webSearch") {
            bool& field = name == "thinking" ? record.toggles.thinking : record.toggles.web_search;
            if (member.is_null())
                field = name == "thinking" ? Toggles{}.thinking : Toggles{}.web_search;
            else if (member.is_boolean())
                field = member.get<bool>();
            else
                return Error(quoted("переключатель ", name, ": ожидалось true или false"));
        } else {
            return Error(quoted("неизвестный переключатель ", name));
        }
    }
    return {};
}

// Merges by command id: bindings not mentioned stay, null for one command removes its entry, and
// null for the whole setting removes them all.
Result<void> apply_keybindings(AppSettings& record, const Json& value)
{
    if (value.is_null()) {
        record.keybindings.clear();
        return {};
    }
    if (!value.is_object())
        return Error("настройка «keybindings»: ожидался объект {команда: клавиши}");
    for (const auto& [id, accelerator] : value.items()) {
        // Tested before the null case, so even a request to erase is refused for an id outside
        // `keybinding_command_ids`.
        if (!is_keybinding_id(id))
            return Error(quoted("неизвестная команда ", id));
        if (accelerator.is_null()) {
            record.keybindings.erase(id);
            continue;
        }
        if (!accelerator.is_string()
            || text::char_count(accelerator.get_ref<const std::string&>()) > max_accelerator_chars)
            return Error(quoted("клавиши ", id, ": ожидалась строка вида CmdOrCtrl+Shift+K"));
        // The text is stored as given, after a check of type and length alone. An empty string is
        // therefore kept as an entry, unlike null, which erases it.
        record.keybindings[id] = accelerator.get<std::string>();
    }
    return {};
}

// Replaces the whole list, unlike `apply_keybindings`, which merges. A single bad group refuses
// everything and leaves the record's groups untouched.
Result<void> apply_groups(AppSettings& record, const Json& value)
{
    if (value.is_null()) {
        record.groups.clear();
        return {};
    }
    const char* not_a_list = "настройка «groups»: ожидался список {id, name, color}";
    if (!value.is_array())
        return Error(not_a_list);
    if (value.size() > max_groups)
        return Error("настройка «groups»: слишком много групп");
    std::vector<ChatGroup> groups;
    for (const auto& item : value) {
        if (!item.is_object())
            return Error(not_a_list);
        // Other members of a group are ignored here, and `to_json` writes just these three, so
        // extra ones disappear from the file at the next save.
        auto id = item.find("id");
        auto name = item.find("name");
        auto color = item.find("color");
        if (id == item.end() || !id->is_string() || name == item.end() || !name->is_string() || color == item.end()
            || !color->is_string())
            return Error(not_a_list);
        const auto& id_text = id->get_ref<const std::string&>();
        if (!is_valid_group_id(id_text))
            return Error("группа: неверный id");
        std::string_view name_text = text::trim(name->get_ref<const std::string&>());
        // Counted after trimming, unlike model names: 60 characters with a space at each end pass.
        auto name_chars = text::char_count(name_text);
        if (name_chars < 1 || name_chars > max_group_name_chars)
            return Error("группа: название от 1 до 60 символов");
        const auto& color_text = color->get_ref<const std::string&>();
        if (!contains(group_colors, color_text))
            return Error("группа: цвет — gray, red, orange, yellow, green, blue или purple");
        // A repeated id is not an error: the first group with it wins and later ones are dropped.
        // They must still pass the checks above. The linear search stays cheap because the list
        // holds at most `max_groups` entries.
        bool repeated =
            std::any_of(groups.begin(), groups.end(), [&](const ChatGroup& kept) { return kept.id == id_text; });
        if (!repeated)
            groups.push_back(ChatGroup{id_text, std::string(name_text), color_text});
    }
    record.groups = std::move(groups);
    return {};
}

// Reads the file for `load_map`; the error is the one the callers word.
Result<Json> read_stored(const std::filesystem::path& path)
{
    auto text = read_text_file(path);
    if (!text) {
        // Only a missing file counts as empty settings. Any other read failure must stay an error,
        // because `update` and `save_shell_prefs` would otherwise save defaults over a file that
        // still has content.
        if (text.error().code == ErrorCode::not_found)
            return Json::object();
        return Error(ErrorCode::io, "не удалось прочитать " + file_name_string(path) + ": " + text.error().message,
                     text.error().detail);
    }
    auto parsed = parse_json(*text);
    if (!parsed) {
        // Must happen before the empty object is returned, since the caller may go on to save to
        // this same path.
        quarantine_broken_file(path);
        return Json::object();
    }
    // A non-object stays on disk; the next save replaces it with an object.
    if (!parsed->is_object())
        return Json::object();
    return std::move(*parsed);
}

void report(const Error& error)
{
    // Serves `get` and `save_shell_prefs`, whose return types cannot carry an error. The message
    // alone is printed, not the detail.
    std::fprintf(stderr, "настройки: %s\n", error.message.c_str());
}

}  // namespace

Settings::Settings(std::filesystem::path path)
    : path_(std::move(path))
{
}

// The mutex is not recursive: a caller holding this lock must use `load_map` and `save`, because
// `get`, `update` and `save_shell_prefs` lock it again and would deadlock. Hold one lock from load
// to save, or a write in between is lost.
std::unique_lock<std::mutex> Settings::lock()
{
    return std::unique_lock(mutex_);
}

void Settings::check_held(const std::unique_lock<std::mutex>& held) const
{
    // Catches both an unlocked guard and a guard on another mutex. With `NDEBUG` defined the
    // assertion vanishes, and the cast below keeps the parameter from being reported as unused.
    assert(held.owns_lock() && held.mutex() == &mutex_);
    (void)held;
}

Result<Json> Settings::load_map(const std::unique_lock<std::mutex>& held) const
{
    check_held(held);
    return read_stored(path_);
}

Result<void> Settings::save(Json stored, const AppSettings& record, const std::unique_lock<std::mutex>& held) const
{
    check_held(held);
    // Assigning by key needs an object; on an array or a number it would throw.
    if (!stored.is_object())
        stored = Json::object();
    // The record's value wins for each known key, so a stored member that `from_map` refused is
    // overwritten here, usually with its default. Unknown keys are not in `known` and pass
    // through.
    Json known = to_json(record);
    for (auto& [key, value] : known.items())
        stored[key] = std::move(value);
    return write_pretty_json(path_, stored);
}

AppSettings Settings::get()
{
    auto held = lock();
    auto stored = load_map(held);
    if (!stored) {
        report(stored.error());
        return AppSettings{};
    }
    // Nothing is written back, so refused or out-of-range values stay on disk until the next save.
    return from_map(*stored);
}

Result<AppSettings> Settings::update(const Json& patch)
{
    // Checked before locking, so a malformed patch costs no file access.
    if (!patch.is_object())
        return Error("ожидался объект настроек");
    auto held = lock();
    // A file that exists but cannot be read is never replaced: one passing read error would
    // otherwise cost every stored value and every member this store does not know.
    auto stored = load_map(held);
    if (!stored)
        return std::move(stored).error();
    // The patch is applied on top of the stored values in a local record. An early return discards
    // that record, so half-applied `toggles` or `keybindings` never reach the disk.
    AppSettings record = from_map(*stored);
    for (const auto& [key, value] : patch.items()) {
        if (auto applied = apply_key(record, key, value); !applied)
            return std::move(applied).error();
    }
    if (auto saved = save(std::move(*stored), record, held); !saved)
        return std::move(saved).error();
    // Returns the values as adjusted by the checks: a patch with zoom 5 comes back as 1.6.
    return record;
}

void Settings::save_shell_prefs(bool shortcut, bool tray_hint_shown)
{
    auto held = lock();
    auto stored = load_map(held);
    if (!stored) {
        report(stored.error());
        return;
    }
    AppSettings record = from_map(*stored);
    // Set directly, without `apply_key`, since a `bool` has no invalid value to refuse.
    record.shortcut = shortcut;
    record.tray_hint_shown = tray_hint_shown;
    if (auto saved = save(std::move(*stored), record, held); !saved)
        report(saved.error());
}

AppSettings Settings::from_map(const Json& stored)
{
    AppSettings record;
    if (!stored.is_object())
        return record;
    // One bad member does not cost the others: {"theme": "dark", "zoom": "big"} gives the dark
    // theme and the default zoom. Unknown keys are refused too, and so skipped.
    for (const auto& [key, value] : stored.items())
        (void)apply_key(record, key, value);
    return record;
}

// Looks the key up in the boolean table first, then among the keys with their own rules. Null is
// accepted for each known key and restores its default.
Result<void> Settings::apply_key(AppSettings& record, std::string_view key, const Json& value)
{
    for (const auto& entry : bool_keys) {
        if (entry.key != key)
            continue;
        // The default is read from a fresh record, so the initializers in `AppSettings` remain its
        // only source.
        if (value.is_null())
            record.*entry.member = AppSettings{}.*entry.member;
        else if (value.is_boolean())
            record.*entry.member = value.get<bool>();
        else
            return Error(quoted("настройка ", key, ": ожидалось true или false"));
        return {};
    }
    if (key == "theme") {
        if (value.is_null()) {
            record.theme = Theme::system;
            return {};
        }
        for (std::size_t i = 0; i < std::size(theme_words); ++i) {
            if (value.is_string() && value.get_ref<const std::string&>() == theme_words[i]) {
                record.theme = static_cast<Theme>(i);
                return {};
            }
        }
        return Error("настройка «theme»: system, light или dark");
    }
    if (key == "model")
        return apply_model(record.model, key, value, false);
    // Trimmed here, while `model` above is kept exactly as sent.
    if (key == "subagentModel")
        return apply_model(record.subagent_model, key, value, true);
    if (key == "sidebarView" || key == "interaction") {
        bool view = key == "sidebarView";
        std::string& field = view ? record.sidebar_view : record.interaction;
        if (value.is_null()) {
            field = view ? AppSettings{}.sidebar_view : AppSettings{}.interaction;
            return {};
        }
        static constexpr std::string_view views[] = {"projects", "time", "groups"};
        static constexpr std::string_view modes[] = {"queue", "steer"};
        // The type test must come first, because `get_ref` throws when the value is not a string.
        bool known = value.is_string()
                     && (view ? contains(views, value.get_ref<const std::string&>())
                              : contains(modes, value.get_ref<const std::string&>()));
        if (!known)
            return Error(view ? "настройка «sidebarView»: ожидалось projects, time или groups"
                              : "настройка «interaction»: ожидалось queue или steer");
        field = value.get<std::string>();
        return {};
    }
    if (key == "zoom")
        return apply_zoom(record, value);
    if (key == "codeFontSize")
        return apply_code_font_size(record, value);
    if (key == "autoArchiveDays")
        return apply_auto_archive_days(record, value);
    if (key == "favorites")
        return apply_favorites(record, value);
    if (key == "toggles")
        return apply_toggles(record, value);
    if (key == "keybindings")
        return apply_keybindings(record, value);
    if (key == "groups")
        return apply_groups(record, value);
    if (key == "contextMode") {
        // This key never refuses: anything other than the string "economy", including null or a
        // number, selects "model".
        record.context_mode = value.is_string() && value.get_ref<const std::string&>() == "economy" ? "economy" : "model";
        return {};
    }
    return Error(quoted("неизвестная настройка ", key));
}

// Writes the full record, defaults included. Its keys must match those in `apply_key`, otherwise a
// saved value would be refused as unknown on the next load.
Json Settings::to_json(const AppSettings& record)
{
    Json out = Json::object();
    for (const auto& entry : bool_keys)
        out[std::string(entry.key)] = record.*entry.member;
    out["theme"] = theme_words[static_cast<std::size_t>(record.theme)];
    out["model"] = record.model;
    out["toggles"] = Json{
        {"mode", permission_mode_word(record.toggles.mode)},
        {"thinking", record.toggles.thinking},
        {"webSearch", record.toggles.web_search},
    };
    out["sidebarView"] = record.sidebar_view;
    out["favorites"] = record.favorites;
    out["interaction"] = record.interaction;
    // A value that is not finite has no JSON form; the checks never store one.
    out["zoom"] = std::isfinite(record.zoom) ? Json(record.zoom) : Json(nullptr);
    out["codeFontSize"] = record.code_font_size;
    out["keybindings"] = Json(record.keybindings);
    // Starts as an explicit array so that a record without groups is written as [] and not as
    // null.
    Json groups = Json::array();
    for (const auto& group : record.groups)
        groups.push_back(Json{{"color", group.color}, {"id", group.id}, {"name", group.name}});
    out["groups"] = std::move(groups);
    out["autoArchiveDays"] = record.auto_archive_days;
    out["subagentModel"] = record.subagent_model;
    out["contextMode"] = record.context_mode;
    return out;
}

}  // namespace kavra
