#pragma once

#include <array>
#include <chrono>
#include <functional>

namespace kavra {

// Every fixed duration of the program in one place. The defaults are the product's values;
// tests shorten them through `Timing::for_tests()` or by changing single members. Nothing
// here is a user setting.
struct Timing {
    using ms = std::chrono::milliseconds;
    using s = std::chrono::seconds;

    // Start-up.
    s relaunch_marker_max_age = s(600);
    s main_window_show_delay = s(5);

    // HTTP clients made at start-up.
    s http_connect_timeout = s(20);
    s http_pool_idle_timeout = s(90);

    // The program's exit, which ends within two seconds of its signal: how long it waits for
    // the commands still running to end once they have been cancelled.
    ms exit_command_wait = ms(700);
    // Then how long it waits for the runtime's threads to end before it leaves without them.
    ms exit_runtime_wait = ms(500);

    // How long kavra-invoke waits for pending calls after its input ends, by default.
    s invoke_linger = s(5);

    // Agent shell commands: the foreground time limit (default and cap), the drain after a
    // command's exit (gap allowed between chunks, and the bound on the whole drain), and
    // TaskOutput's poll interval and longest wait.
    ms shell_default_timeout = ms(120000);
    ms shell_max_timeout = ms(600000);
    ms shell_drain_gap = ms(300);
    ms shell_drain_bound = ms(2000);
    ms task_output_poll = ms(250);
    ms task_output_max_wait = ms(60000);

    // Read-only remote calls of the side panels (a hung `docker exec` must not pin a thread).
    s remote_panel_read_limit = s(120);
    // Local git runs of the git panel: a run that only reads the repository, and one that changes
    // it or talks to a remote repository (commit, stage, switch, push: they also run the user's
    // hooks). Past its limit a run's process group is killed.
    ms git_read_limit = ms(30000);
    ms git_change_limit = ms(300000);

    // Model calls and model lists.
    s model_wait = s(300);  // the response head, and each chunk or whole body after it
    std::array<ms, 3> model_retry_waits = {ms(2000), ms(5000), ms(10000)};  // after a failed attempt
    s model_list_timeout = s(30);  // a whole model-list request
    // Told each retry wait before it starts; tests record them.
    std::function<void(ms)> on_retry_wait;

    // Agent loop: the response limit of each of its model calls, and how long the start of a
    // run waits for its MCP servers (counted from the start of the wait, for all of them).
    s agent_model_response = s(300);
    ms agent_mcp_wait = ms(15000);

    // MCP stdio servers: how long closing one waits for its stopped child to be reaped.
    ms mcp_child_reap = ms(2000);
    // MCP HTTP servers: an event stream that ended before its reply (or the server's own
    // stream) is taken up again after the wait the server asks for, else after the first wait,
    // doubled for each further try up to the cap. The exit ends the servers' sessions, all of
    // them within one limit, so that it stays quick.
    ms mcp_resume_first = ms(1000);
    ms mcp_resume_cap = ms(30000);
    ms mcp_exit_session_end = ms(1000);

    // WebFetch: one request to a page, from connecting to the last byte of the body, so a
    // server that drips its answer cannot hold a run.
    s web_fetch_limit = s(30);
    // Computer use: the pause after each desktop action before the screenshot that shows its
    // effect, and the `wait` action's pause when none is given and its longest one.
    ms computer_settle = ms(700);
    ms computer_wait_default = ms(1000);
    ms computer_wait_max = ms(10000);

    // One call to a desktop service over D-Bus (a notification, a sleep inhibitor): the
    // longest its caller waits for the answer.
    ms desktop_call = ms(2000);

    // One program per user. A later start keeps trying to reach the running program's socket
    // for `instance_connect` (every `instance_connect_retry`), while that program is still
    // setting it up; then waits `instance_answer` for its "ok", which covers the running
    // program's own start-up, since it answers only once its window layer is up. The running
    // program gives each connection `instance_read` to send its whole line.
    ms instance_connect = ms(3000);
    ms instance_connect_retry = ms(20);
    ms instance_answer = ms(15000);
    ms instance_read = ms(5000);

    // Registering the program for its links: the longest one run of xdg-mime may take.
    ms scheme_register = ms(10000);

    // The chat auto-archive: its first pass after start, then the pause after each pass.
    s auto_archive_first_pass = s(60);
    s auto_archive_pause = s(21600);
    // One command of the file operations, Glob or Grep on a remote target.
    ms remote_file_limit = ms(60000);
    // Remote git runs that change the repository or reach its remote (commit, stage, switch,
    // push), as the local ones have `git_change_limit`; and reading one remote file into the
    // attachments (up to 50 MB over a slow link).
    ms remote_git_change_limit = ms(300000);
    ms remote_attachment_read_limit = ms(120000);
    // After a remote command's time-out or cancel, the one call that kills what it left
    // running on the far side.
    ms remote_kill_limit = ms(10000);
    // The remote folder probe (remote_check, the start of a run on a remote folder).
    ms remote_probe_limit = ms(25000);
    // `docker ps` and `wsl.exe -l` for the remote-folder dialog's suggestions: a hung daemon
    // gives an empty list after this, not a stuck dialog.
    ms remote_list_limit = ms(5000);
    // One Telegram Bot API call, from sending to the last byte of the answer: longer than the
    // server's long poll, so a poll that ends normally is never cut.
    ms telegram_request_limit = ms(65000);
    // The longest wait before sending a message part again after Telegram's "Too Many Requests"
    // (it asks for a number of seconds; a longer wait is cut to this).
    ms telegram_retry_after_cap = ms(60000);

    // The automations scheduler: its first pass after start, then the pause after each pass
    // (a pass that takes long delays the next one; passes never overlap).
    ms automations_first_tick = ms(30000);
    ms automations_tick_pause = ms(30000);

    // Terminals: how long the end of a shell's output waits for its exit status (the terminal
    // reports its end before the shell's zombie exists), the grace between the hang-up of a
    // closed terminal and the kill of its shell, and how long the program's exit waits for its
    // terminals to finish closing.
    ms terminal_exit_status_wait = ms(100);
    ms terminal_close_grace = ms(2000);
    ms terminal_shutdown_wait = ms(5000);

    // Site requests: one request from connecting to the last byte of the answer (the HTTP
    // client has no overall limit of its own).
    ms site_request_limit = ms(90000);
    // The browser sign-in: how long it waits for the browser to come back (never renewed), and
    // for one connection to its loopback listener each read and the whole request.
    ms sign_in_wait = ms(900000);
    ms sign_in_callback_read = ms(10000);
    ms sign_in_callback_budget = ms(15000);
    // After a failed accept (descriptors used up) the listener pauses before the next one: the
    // first pause, doubled each time up to the longest.
    ms sign_in_accept_pause_first = ms(10);
    ms sign_in_accept_pause_max = ms(1000);
    // Computer use: the pauses inside one desktop action, as the input they separate needs
    // them: after a move or a click, before a drag's button goes down, between a drag's twelve
    // steps and before its button goes up, between typed lines, and around a chord's key.
    ms computer_click_pause = ms(60);
    ms computer_drag_start_pause = ms(80);
    ms computer_drag_hold_pause = ms(120);
    ms computer_drag_step_pause = ms(16);
    ms computer_line_pause = ms(30);
    ms computer_chord_pause = ms(20);
    // How long characters typed through spare key codes stay mapped after their press, so the
    // focused client has looked them up before the codes are mapped back.
    ms computer_keymap_hold = ms(30);
    // How long spare key codes keep their characters after their last press, so a window that
    // falls behind still reads every key with the character it was sent with.
    ms computer_keymap_release = ms(3000);
    // Plugin sources: the longest one `git clone` may take (its tree is killed after it), and
    // the age past which a fetch's clone in `plugins/.staging` is deleted by the next fetch.
    ms plugin_clone_limit = ms(600000);
    s plugin_staging_keep = s(3600);
    // The agent's browser: how long a DevTools command waits for its reply (from sending);
    // how long a launch waits for the browser's first answer on its DevTools pipe, and how
    // often a close looks whether the browser has ended; the idle watch's tick and the time without use after which it closes the browser;
    // and a page's readiness wait after an action: the first pause, the poll interval, the
    // bound and the settling pause after it.
    ms browser_reply_wait = ms(30000);
    ms browser_port_wait = ms(20000);
    ms browser_port_poll = ms(150);
    ms browser_idle_tick = ms(60000);
    s browser_idle_limit = s(600);
    ms page_ready_first = ms(300);
    ms page_ready_poll = ms(200);
    ms page_ready_limit = ms(20000);
    ms page_ready_settle = ms(250);
    // PDF text extraction runs in a child process: its CPU time and wall-clock limits, and how
    // often the parent looks at the child's memory while it waits.
    s pdf_cpu_limit = s(60);
    ms pdf_wall_limit = ms(60000);
    ms pdf_watch_interval = ms(50);
    // The Telegram poller: the wait while the bridge has nothing to do (a wake-up from the
    // settings cuts it short), the pause after a failed poll, and the long poll's own length
    // as Telegram holds it (sent as whole seconds, shorter than the request limit above).
    ms telegram_idle_wait = ms(60000);
    ms telegram_error_pause = ms(15000);
    s telegram_long_poll = s(50);
    // The Telegram typing loop: queued step lines go out and "typing" is shown this often.
    ms telegram_typing_tick = ms(4000);
    // How long the exit waits for the poller and the typing loop to drop their requests.
    ms telegram_shutdown_wait = ms(2000);
    // Site message event streams: the wait after the n-th failed connection in a row is n
    // times the step, at most the cap, and each wait is told to `on_site_retry_wait` before it
    // starts (tests record them); a connection that sends nothing for the silence limit counts
    // as failed, so a half-open one is noticed.
    ms site_stream_retry_step = ms(2000);
    ms site_stream_retry_cap = ms(15000);
    ms site_stream_silence = ms(300000);
    std::function<void(ms)> on_site_retry_wait;
    // Site file transfers, each from connecting to the last byte.
    ms site_upload_limit = ms(900000);
    ms site_download_limit = ms(600000);
    // Updates: the first release check after start-up and the time between checks, the release
    // description's request limit and the package download's; the idle installer's pass, its
    // pause after a failed background download and how long the main window must have been
    // left; the least time between two progress events of a download.
    s update_first_check = s(20);
    s update_check_interval = s(21600);
    ms update_description_limit = ms(30000);
    ms update_download_limit = ms(1800000);
    s update_idle_pass = s(30);
    s update_download_backoff = s(1800);
    s update_idle_after = s(120);
    ms update_progress_step = ms(200);

    static const Timing& defaults();
};

}  // namespace kavra
