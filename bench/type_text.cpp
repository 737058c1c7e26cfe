// The Computer `type` action at its limit: 5,000 characters of mixed Latin and Cyrillic text
// typed through the desktop service a run uses (the real X11 back end, characters off the
// layout on spare key codes), into the tests' X11 probe, which logs every key it receives. The peer, in
// the same run, is `xdotool type --delay 0` of the same text into the same probe. Each side's
// time runs from the start until the probe has logged the last character, so both count what
// a window actually receives. The probe answers pings, as toolkit windows do, which tells our
// side when the window has caught up; a third side types into a probe that does not (told, not
// compared). Run it under Xvfb (xvfb-run). Wall clock, best of a few rounds taken in turn. Aim:
// at most 1.5x. Then 1,000 characters of Latin alone against as many of Cyrillic alone, both
// ours, into a window that answers pings and into one that does not (aim: Cyrillic at most 3x
// Latin in each). A smoke run types 20 characters in one round.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/tools/computer/desktop_control.hpp"
#include "browser/browser_test_support.hpp"
#include "computer/computer_action.hpp"
#include "core/runtime.hpp"
#include "platform/desktop_input.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

namespace kavra::bench::type_text {

const int rounds = full_or_smoke(3, 1);
const std::size_t characters = full_or_smoke<std::size_t>(5000, 20);

// Words of both scripts with spaces, shifted letters and punctuation, so the text needs
// several levels and both layouts' symbols.
std::string mixed_text()
{
    const char* const words[] = {"Hello", "мир", "text", "Привет", "ok,", "ёлка", "Test42", "Щука!", "path/to", "ЖУК"};
    std::u32string text;
    for (std::size_t i = 0; text.size() < characters; ++i) {
        std::u32string word;
        const std::string utf8 = words[i % 10];
        for (std::size_t j = 0; j < utf8.size();) {
            const unsigned char c = static_cast<unsigned char>(utf8[j]);
            if (c < 0x80) {
                word += c;
                j += 1;
            } else {
                word += static_cast<char32_t>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[j + 1]) & 0x3F));
                j += 2;
            }
        }
        text += word + U" ";
    }
    text.resize(characters);
    if (text.back() == U' ')
        text.back() = U'x';
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// `count` characters of one script: Latin words, or Russian ones of the same lengths, whose
// letters mostly lie on no key of the probe's layout and go through spare key codes.
std::string one_script_text(bool cyrillic, std::size_t count)
{
    const char* const latin[] = {"quick", "brown", "fox", "jumps", "over", "lazy", "dog", "Hello", "World"};
    const char* const russian[] = {"съешь", "мягких", "булок", "выпей", "чаю", "южных", "подъём", "Щука", "Ёжик"};
    std::string out;
    std::size_t length = 0;
    for (std::size_t i = 0; length < count; ++i) {
        std::string word = (cyrillic ? russian : latin)[i % 9];
        word += ' ';
        for (std::size_t j = 0; j < word.size() && length < count; ++j) {
            const unsigned char c = static_cast<unsigned char>(word[j]);
            const std::size_t bytes = c < 0x80 ? 1 : 2;
            out += word.substr(j, bytes);
            j += bytes - 1;
            ++length;
        }
    }
    if (out.back() == ' ')
        out.back() = 'x';
    return out;
}

// Follows the probe's log: counts key presses that carried a character, or should have.
class ProbeLog {
public:
    explicit ProbeLog(const std::filesystem::path& path) : in_(path, std::ios::binary) {}

    bool wait_ready(std::chrono::seconds bound)
    {
        return wait([&] { return ready_; }, bound);
    }
    // Waits until `goal` characters in all have arrived; false after `bound`.
    bool wait_total(std::size_t goal, std::chrono::seconds bound)
    {
        return wait([&] { return typed_ >= goal; }, bound);
    }
    std::size_t typed() const { return typed_; }
    std::size_t lost() const { return lost_; }
    const std::string& received() const { return received_; }
    // Waits until the log has not grown for `quiet` (at most `bound`), so a round's stragglers
    // are counted in it.
    void wait_quiet(std::chrono::milliseconds quiet, std::chrono::seconds bound)
    {
        const auto start = bench::Clock::now();
        auto last_change = start;
        std::size_t seen = typed_;
        while (bench::Clock::now() - last_change < quiet && bench::Clock::now() - start < bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            read();
            if (typed_ != seen) {
                seen = typed_;
                last_change = bench::Clock::now();
            }
        }
    }

private:
    template<typename Done>
    bool wait(Done done, std::chrono::seconds bound)
    {
        const auto start = bench::Clock::now();
        for (;;) {
            read();
            if (done())
                return true;
            if (bench::Clock::now() - start > bound)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void read()
    {
        in_.clear();
        std::string line;
        while (std::getline(in_, line)) {
            if (in_.eof()) {  // a line still being written: read it again next time
                partial_ += line;
                break;
            }
            line = partial_ + line;
            partial_.clear();
            if (line.find("\"type\":\"ready\"") != std::string::npos)
                ready_ = true;
            else if (line.find("\"type\":\"key\",\"down\":true") == std::string::npos)
                continue;
            else if (line.find("\"text\":\"\"") == std::string::npos) {
                ++typed_;
                // The text is the line's last field; this text has no quotes or backslashes.
                const auto at = line.find("\"text\":\"") + 8;
                received_ += line.substr(at, line.rfind('"') - at);
            }
            else if (line.find("\"keysym\":\"\"") != std::string::npos) {
                // A key whose code carried no symbol by the time the window looked it up: a
                // character that arrived as nothing. It ends the wait all the same, and is told.
                ++typed_;
                ++lost_;
                received_ += "\xEF\xBF\xBD";
            }
        }
    }

    std::ifstream in_;
    std::string partial_;
    bool ready_ = false;
    std::size_t typed_ = 0;
    std::size_t lost_ = 0;
    std::string received_;
};

boost::asio::awaitable<std::string> type_action(agent::DesktopControl& control, computer::ComputerAction action)
{
    auto done = co_await control.perform(std::move(action), agent::DesktopControl::ShotSize{1280, 800}, std::nullopt);
    co_return done ? std::string() : done.error().message;
}

// One round with a probe of its own, so nothing of an earlier round is counted in it.
struct Round {
    double seconds = -1.0;  // negative: the probe did not start, or the characters never all came
    std::size_t received = 0;  // key presses the probe logged with a character, or with none
    std::size_t lost = 0;
    std::size_t wrong = 0;  // characters that arrived as nothing or as another character
};

std::u32string code_points(const std::string& utf8)
{
    std::u32string out;
    for (std::size_t j = 0; j < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[j]);
        const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t value = length == 1 ? c : c & (0x3F >> (length - 1));
        for (std::size_t k = 1; k < length && j + k < utf8.size(); ++k)
            value = (value << 6) | (static_cast<unsigned char>(utf8[j + k]) & 0x3F);
        out += value;
        j += length;
    }
    return out;
}

// Position by position; every position past the shorter one counts as wrong.
std::size_t wrong_characters(const std::string& received, const std::string& sent)
{
    const auto a = code_points(received);
    const auto b = code_points(sent);
    std::size_t wrong = std::max(a.size(), b.size()) - std::min(a.size(), b.size());
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        wrong += a[i] != b[i];
    return wrong;
}

Round type_round(const std::filesystem::path& dir, const std::string& text, const std::function<bool()>& type,
                 bool probe_pings = true)
{
    const auto log_path = dir / "probe.jsonl";
    std::filesystem::remove(log_path);
    const pid_t probe = ::fork();
    if (probe == 0) {
        ::execl(KAVRA_X11_PROBE, KAVRA_X11_PROBE, log_path.c_str(), probe_pings ? nullptr : "--no-ping",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Round round;
    // The probe makes its log on start.
    const auto started = bench::Clock::now();
    while (!std::filesystem::exists(log_path) && bench::seconds_since(started) < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ProbeLog log(log_path);
    if (log.wait_ready(std::chrono::seconds(10))) {
        const auto start = bench::Clock::now();
        const std::size_t count = code_points(text).size();
        if (type() && log.wait_total(count, std::chrono::seconds(60)))
            round.seconds = bench::seconds_since(start);
        else
            std::fprintf(stderr, "the probe got %zu of %zu characters\n", log.typed(), count);
        log.wait_quiet(std::chrono::milliseconds(300), std::chrono::seconds(5));
        round.received = log.typed();
        round.lost = log.lost();
        round.wrong = wrong_characters(log.received(), text);
    } else {
        std::fprintf(stderr, "the probe did not start\n");
    }
    ::kill(probe, SIGTERM);
    ::waitpid(probe, nullptr, 0);
    return round;
}

int run(int, char**)
{
    auto backend = platform::make_desktop_backend();
    if (!backend->supported()) {
        std::fprintf(stderr, "no X11 display with XTEST: run under xvfb-run\n");
        return 1;
    }
    const std::string text = mixed_text();
    const auto dir = bench::scratch_folder("kavra-bench-type");
    const std::string text_file = (dir / "text").string();
    std::ofstream(text_file) << text;
    const std::string peer = "/usr/bin/xdotool type --delay 0 \"$(cat " + text_file + ")\"";

    Runtime runtime(Runtime::Threads{2, 2});
    auto service = agent::make_desktop_service(backend, runtime, Timing{});
    auto control = service->make_control();
    auto action = computer::parse_computer_action("type", Json{{"text", text}}, 1280, 800);
    if (!control || !action) {
        std::fprintf(stderr, "no control or no action: %s\n", action ? "" : action.error().message.c_str());
        return 1;
    }
    const auto ours_type = [&] {
        const std::string error = test::run_task(runtime, type_action(*control, *action));
        if (!error.empty())
            std::fprintf(stderr, "type: %s\n", error.c_str());
        return error.empty();
    };
    const auto their_type = [&] { return std::system(peer.c_str()) == 0; };

    double ours = 1e9;
    double theirs = 1e9;
    double unpinged = 1e9;
    std::size_t our_lost = 0, their_lost = 0, unpinged_lost = 0;
    std::size_t our_wrong = 0, their_wrong = 0, unpinged_wrong = 0;
    for (int i = 0; i < rounds; ++i) {
        const Round our = type_round(dir, text, ours_type);
        const Round their = type_round(dir, text, their_type);
        const Round plain = type_round(dir, text, ours_type, false);
        if (our.seconds < 0 || their.seconds < 0 || plain.seconds < 0) {
            std::fprintf(stderr, "a round failed (ours %.3f, xdotool %.3f, ours without pings %.3f)\n", our.seconds,
                         their.seconds, plain.seconds);
            return 1;
        }
        std::printf("  round %d: ours into a window without pings %.3f s, %zu received, %zu wrong (%zu as nothing)\n",
                    i + 1, plain.seconds, plain.received, plain.wrong, plain.lost);
        unpinged = std::min(unpinged, plain.seconds);
        unpinged_lost += plain.lost;
        unpinged_wrong += plain.wrong;
        std::printf("  round %d: ours %.3f s, %zu received, %zu wrong (%zu as nothing); xdotool %.3f s, %zu received, "
                    "%zu wrong (%zu as nothing)\n",
                    i + 1, our.seconds, our.received, our.wrong, our.lost, their.seconds, their.received, their.wrong,
                    their.lost);
        ours = std::min(ours, our.seconds);
        theirs = std::min(theirs, their.seconds);
        our_lost += our.lost;
        their_lost += their.lost;
        our_wrong += our.wrong;
        their_wrong += their.wrong;
    }
    // One script at a time: the Cyrillic text needs more letters than there are spare codes, so
    // its codes change their characters as it goes.
    const std::size_t script_characters = full_or_smoke<std::size_t>(1000, 20);
    // Latin, Cyrillic; then the same into a window that answers no pings.
    double best_of[4] = {1e9, 1e9, 1e9, 1e9};
    std::size_t script_wrong = 0;
    for (int i = 0; i < rounds; ++i) {
        for (const int side : {0, 1, 2, 3}) {
            const bool russian = side % 2 == 1;
            const std::string script_text = one_script_text(russian, script_characters);
            auto script_action = computer::parse_computer_action("type", Json{{"text", script_text}}, 1280, 800);
            if (!script_action)
                return 1;
            const auto type_script = [&] {
                const std::string error = test::run_task(runtime, type_action(*control, *script_action));
                if (!error.empty())
                    std::fprintf(stderr, "type: %s\n", error.c_str());
                return error.empty();
            };
            const Round round = type_round(dir, script_text, type_script, side < 2);
            if (round.seconds < 0) {
                std::fprintf(stderr, "a round of one script failed\n");
                return 1;
            }
            const char* const names[] = {"Latin", "Cyrillic", "Latin into a window without pings",
                                         "Cyrillic into a window without pings"};
            std::printf("  round %d: %s only %.3f s, %zu wrong\n", i + 1, names[side], round.seconds, round.wrong);
            best_of[side] = std::min(best_of[side], round.seconds);
            script_wrong += round.wrong;
        }
    }
    std::filesystem::remove_all(dir);
    std::printf("type_text: %zu characters, Latin and Cyrillic, %d rounds\n", characters, rounds);
    std::printf("  ours (type action): %.3f s; %zu of %zu characters wrong, %zu of them as nothing\n", ours,
                our_wrong, rounds * characters, our_lost);
    std::printf("  xdotool type --delay 0: %.3f s; %zu of %zu characters wrong, %zu of them as nothing\n", theirs,
                their_wrong, rounds * characters, their_lost);
    std::printf("  ours into a window without pings: %.3f s; %zu of %zu characters wrong, %zu of them as nothing\n",
                unpinged, unpinged_wrong, rounds * characters, unpinged_lost);
    std::printf("  ratio_vs_xdotool = %.2fx (aim <= 1.5x)\n", ours / theirs);
    std::printf("  %zu characters of one script: Latin %.3f s, Cyrillic %.3f s; into a window without pings Latin"
                " %.3f s, Cyrillic %.3f s; %zu wrong\n",
                script_characters, best_of[0], best_of[1], best_of[2], best_of[3], script_wrong);
    std::printf("  ratio_cyrillic_vs_latin = %.2fx (aim <= 3x)\n", best_of[1] / best_of[0]);
    std::printf("  ratio_cyrillic_vs_latin_without_pings = %.2fx (aim <= 3x)\n", best_of[3] / best_of[2]);
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::type_text
