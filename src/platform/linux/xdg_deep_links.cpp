/*
 * Turns command-line arguments into deep links and makes the program the desktop's handler for its
 * URL schemes. Links take one path in: the constructor and `second_start` both filter arguments
 * through `links_of_arguments`, the first only storing the result, the second also passing it to
 * the subscribers. Registration is separate and blocking: `register_scheme` builds the entry text
 * from the schemes gathered so far, writes the file if needed, and only then runs xdg-mime, which
 * refers to that file by name. The object holds no lock around its state.
 */
#include "platform/linux/xdg_deep_links.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/captured_run.hpp"
#include "core/home.hpp"
#include "core/store.hpp"
#include "core/url.hpp"
#include "platform/linux/desktop_entry.hpp"
#include "platform/linux/xdg_autostart.hpp"

namespace kavra::platform {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// xdg-mime says little; anything past this is noise for the log.
constexpr std::size_t xdg_mime_output_cap_bytes = 64 * 1024;

// Changes A to Z only, whatever the locale, so other bytes of a scheme pass through untouched.
std::string ascii_lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

Error register_error(const std::string& scheme, std::string reason, std::string detail = {})
{
    return Error(ErrorCode::failed, "не удалось назначить «Кавру» для ссылок " + scheme + ": " + reason,
                 std::move(detail));
}

// Runs xdg-mime to its end on a loop of its own: registering is a blocking job of start-up
// that nothing waits on, and the run's limit keeps it bounded.
Result<process::CapturedOutput> run_xdg_mime(std::vector<std::string> args, Timing::ms limit)
{
    process::ProcessSpec spec;
    spec.program = "xdg-mime";
    spec.args = std::move(args);
    std::optional<Result<process::CapturedOutput>> outcome;
    asio::io_context loop;
    // The closure has a name because the coroutine reads its captures through it: a temporary
    // lambda would be gone before `loop.run()` resumes the body.
    auto run = [&]() -> asio::awaitable<void> {
        outcome.emplace(co_await process::run_captured(std::move(spec), std::nullopt, limit, xdg_mime_output_cap_bytes));
    };
    asio::co_spawn(loop, run(), asio::detached);
    loop.run();
    // `detached` discards an exception that leaves the coroutine, so an empty outcome is the only
    // trace of one here.
    if (!outcome)
        return Error(ErrorCode::failed, "xdg-mime did not finish");
    return std::move(*outcome);
}

}  // namespace

std::vector<std::string> links_of_arguments(const std::vector<std::string>& args,
                                            const std::vector<std::string>& schemes)
{
    // The program's path plus one argument makes two; {path, link, "--hidden"} has three and gives
    // no link.
    if (args.size() != 2)
        return {};
    auto url = Url::parse(args[1]);
    if (!url)
        return {};
    // Only the configured scheme is lowered, so "Kavra" in `schemes` matches a parsed scheme of
    // "kavra".
    bool ours = std::any_of(schemes.begin(), schemes.end(),
                            [&](const std::string& scheme) { return ascii_lower(scheme) == url->scheme(); });
    if (!ours)
        return {};
    return {args[1]};
}

// `current_` is computed from the member `schemes_`, as the parameter has been moved from by then.
// This relies on `schemes_` being declared before `current_` in the class.
XdgDeepLinks::XdgDeepLinks(std::vector<std::string> args, std::vector<std::string> schemes, fs::path entry,
                           fs::path executable, Timing timing)
    : schemes_(std::move(schemes))
    , entry_(std::move(entry))
    , executable_(std::move(executable))
    , timing_(std::move(timing))
    , current_(links_of_arguments(args, schemes_))
{
}

// Does not replay a link the program was started with; a subscriber gets that one from
// `current()`.
void XdgDeepLinks::subscribe(std::function<void(const std::vector<std::string>&)> on_urls)
{
    subscribers_.push_back(std::move(on_urls));
}

std::vector<std::string> XdgDeepLinks::current() const { return current_; }

void XdgDeepLinks::second_start(const std::vector<std::string>& args)
{
    auto links = links_of_arguments(args, schemes_);
    if (links.empty())
        return;
    // Stored before the calls, so a subscriber that asks `current()` sees the new link. A second
    // start without a link returns earlier and keeps the previous one.
    current_ = links;
    for (const auto& subscriber : subscribers_)
        subscriber(links);
}

Result<void> XdgDeepLinks::register_scheme(const std::string& scheme)
{
    if (entry_.empty())
        return register_error(scheme, "не найдена папка приложений", "no data folder");
    if (executable_.empty())
        return register_error(scheme, "не удалось определить путь к программе", "the running executable is unknown");
    auto program = exec_program_field(executable_);
    if (!program)
        return register_error(scheme, "путь к программе нельзя записать в ярлык", "executable path " + executable_.string());
    // Each scheme is listed once, and stays listed even if a later step fails, so the next call
    // writes it again.
    if (std::find(registered_.begin(), registered_.end(), scheme) == registered_.end())
        registered_.push_back(scheme);

    const std::string text = scheme_entry_text(*program, registered_);
    // An unchanged entry is left alone: rewriting it would wake every desktop that watches
    // the applications folder for nothing.
    auto existing = read_text_file(entry_);
    if (!existing || *existing != text) {
        if (auto written = write_atomic(entry_, text); !written)
            return register_error(scheme, written.error().message, written.error().detail);
    }

    // xdg-mime takes the entry's file name, not its path.
    const std::string entry_name = file_name_string(entry_);
    auto ran = run_xdg_mime({"default", entry_name, "x-scheme-handler/" + scheme}, timing_.scheme_register);
    if (!ran) {
        if (ran.error().code == ErrorCode::not_found)
            return register_error(scheme, "xdg-mime не установлен", ran.error().detail);
        return register_error(scheme, "xdg-mime не завершился", ran.error().message);
    }
    if (ran->status != 0)
        return register_error(scheme, "xdg-mime завершился с кодом " + std::to_string(ran->status),
                              ran->stderr_bytes);
    return {};
}

fs::path scheme_entry_path(std::string_view app_id)
{
    fs::path data;
    if (const char* value = std::getenv("XDG_DATA_HOME"); value && *value && fs::path(value).is_absolute())
        data = value;
    else if (auto home = user_profile_dir())
        data = *home / ".local" / "share";
    else
        return {};
    // Appended as text, since `replace_extension` would cut an id with dots: "a.b" would become
    // "a.desktop".
    return data / "applications" / (std::string(app_id) + ".desktop");
}

// Schemes "a" and "b" give `MimeType=x-scheme-handler/a;x-scheme-handler/b;`. `%u` stands for a
// single URL, which fits the one argument `links_of_arguments` accepts.
std::string scheme_entry_text(const std::string& exec_field, const std::vector<std::string>& schemes)
{
    std::string mime_types;
    for (const auto& scheme : schemes)
        mime_types += "x-scheme-handler/" + scheme + ";";
    // NoDisplay: the entry exists to receive links; it is not a menu item of its own.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Кавра\n"
           "Exec=" + exec_field + " %u\n"
           "MimeType=" + mime_types + "\n"
           "NoDisplay=true\n";
}

std::unique_ptr<DeepLinks> make_deep_links(std::vector<std::string> args, std::vector<std::string> schemes,
                                           std::string_view app_id)
{
    return std::make_unique<XdgDeepLinks>(std::move(args), std::move(schemes), scheme_entry_path(app_id),
                                          running_executable(), Timing::defaults());
}

}  // namespace kavra::platform
