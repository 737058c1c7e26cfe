/*
 * Finds the SQL a database client would run and gives a reason when it escapes to a shell, loads a
 * file or changes data. classify_database takes the SQL from the command line or from known stdin
 * text. client_commands then scans it line by line for the client's own commands, which depend on
 * the dialect, and changes_data looks for keywords. SQL that comes from a file or a pipe is not
 * inspected and asks by itself.
 */
#include "agent/guard/classify_families.hpp"

#include <array>

namespace kavra::guard::classify {

namespace {

constexpr std::string_view kFromFile = "выполнение SQL из файла или потока";
constexpr std::string_view kChange = "изменение базы данных";

// Upper case, because changes_data converts each word before comparing. An entry longer than eight
// letters would also need the length limit there raised.
constexpr std::array<std::string_view, 16> kChangeKeywords = {
    "DROP",  "DELETE", "TRUNCATE", "UPDATE", "ALTER",  "INSERT", "CREATE", "GRANT",
    "REVOKE", "REPLACE", "MERGE",  "UPSERT", "RENAME", "ATTACH", "DETACH", "COPY"};

// Selects which client commands are recognised. With `other` none are, and the SQL is checked for
// keywords alone.
enum class Dialect { postgres, mysql, sqlite, other };

Dialect dialect_of(std::string_view name)
{
    if (name == "psql" || name == "pgcli" || name == "cockroach")
        return Dialect::postgres;
    if (name == "mysql" || name == "mariadb" || name == "mycli")
        return Dialect::mysql;
    if (name == "sqlite3" || name == "duckdb")
        return Dialect::sqlite;
    return Dialect::other;
}

bool is_word_char(char c)
{
    // The underscore joins words, so `update_time` is one word of eleven characters and does not
    // count as UPDATE.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_blank(char c)
{
    // The carriage return counts as blank so that a command at the end of a CRLF line is still
    // recognised.
    return c == ' ' || c == '\t' || c == '\r';
}

// Looks at whole words anywhere in the text, without parsing SQL, so a keyword inside a string
// literal or a comment counts too. `select 1; drop table t` is true at its third word, `drop`.
bool changes_data(std::string_view sql)
{
    std::size_t pos = 0;
    while (pos < sql.size()) {
        if (!is_word_char(sql[pos])) {
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        while (pos < sql.size() && is_word_char(sql[pos]))
            ++pos;
        // No keyword is longer than eight letters; longer words are skipped unconverted.
        if (pos - start <= 8 && is_one_of(ascii_upper(sql.substr(start, pos - start)), kChangeKeywords))
            return true;
    }
    return false;
}

// The client's own commands inside the SQL text: a shell escape gives the first reason of the
// command it runs, a file load gives the from-file reason. `loads` is set when a file load is
// met, `escape` holds the reason of the first shell escape that gives one.
struct ClientCommands {
    bool loads = false;
    Reason escape;
};

// True when `line` at `pos` holds `command` followed by a blank or the end of the line.
bool command_at(std::string_view line, std::size_t pos, std::string_view command, bool ignore_case)
{
    // Needs `pos` to be at most the line's size; beyond it the unsigned subtraction would wrap and
    // let the test pass.
    if (line.size() - pos < command.size())
        return false;
    const std::string_view candidate = line.substr(pos, command.size());
    if (ignore_case ? !equals_ascii_nocase(candidate, command) : candidate != command)
        return false;
    const std::size_t after = pos + command.size();
    return after == line.size() || is_blank(line[after]);
}

std::string_view rest_of_line(std::string_view line, std::size_t pos)
{
    // The guard matters because substr throws when the position is past the end.
    return pos >= line.size() ? std::string_view() : line.substr(pos);
}

// Scans one line and adds to `found`. A shell escape ends the scan, since the rest of the line
// belongs to the shell; a file load only sets the flag, so a later escape on the line is still
// seen.
void scan_line(std::string_view line, Dialect dialect, ClientCommands& found, ShellScan& scan)
{
    // Backslash commands may follow SQL on the same line (psql and mysql both read them).
    if (dialect == Dialect::postgres || dialect == Dialect::mysql) {
        for (std::size_t pos = line.find('\\'); pos != std::string_view::npos; pos = line.find('\\', pos + 1)) {
            // No blank is required after the mark, so `\!ls` is an escape as well as `\! ls`.
            if (line.substr(pos).starts_with("\\!")) {
                // Keeps the first reason; an escape that gave none leaves the place open for a
                // later line.
                if (!found.escape)
                    found.escape = nested_script_reason(rest_of_line(line, pos + 2), scan);
                return;  // the rest of the line is the shell command
            }
            if (dialect == Dialect::postgres
                && (command_at(line, pos, "\\i", false) || command_at(line, pos, "\\ir", false)
                    || command_at(line, pos, "\\include", false) || command_at(line, pos, "\\include_relative", false)))
                found.loads = true;
            if (dialect == Dialect::mysql && command_at(line, pos, "\\.", false))
                found.loads = true;
        }
    }
    // Commands that stand at the start of a line or of a statement.
    std::size_t start = 0;
    // Only the mysql dialect goes round again, once per semicolon. In `select 1; system ls` the
    // semicolon is at 8, the next round starts at 9, skips the blank and finds `system` at 10, and
    // ` ls` is scanned as a script. A semicolon at the very end leads to one empty round.
    while (start <= line.size()) {
        std::size_t pos = start;
        while (pos < line.size() && is_blank(line[pos]))
            ++pos;
        if (dialect == Dialect::mysql) {
            if (command_at(line, pos, "system", true)) {
                if (!found.escape)
                    found.escape = nested_script_reason(rest_of_line(line, pos + 6), scan);
                return;
            }
            if (command_at(line, pos, "source", true))
                found.loads = true;
        }
        if (dialect == Dialect::sqlite && start == 0) {
            if (command_at(line, pos, ".shell", false) || command_at(line, pos, ".system", false)) {
                // The length of the word that matched, 6 for `.shell` and 7 for `.system`, so the
                // script starts right after it.
                const std::size_t length = line.substr(pos).starts_with(".shell") ? 6 : 7;
                if (!found.escape)
                    found.escape = nested_script_reason(rest_of_line(line, pos + length), scan);
                return;
            }
            if (command_at(line, pos, ".read", false))
                found.loads = true;
        }
        const std::size_t semicolon = line.find(';', start);
        if (semicolon == std::string_view::npos || dialect != Dialect::mysql)
            break;
        start = semicolon + 1;
    }
}

// Splits on newlines because a shell escape runs to the end of its line and must not swallow the
// next one.
ClientCommands client_commands(std::string_view sql, Dialect dialect, ShellScan& scan)
{
    ClientCommands found;
    if (dialect == Dialect::other)
        return found;
    std::size_t start = 0;
    // `<=` allows a final empty line after a trailing newline; substr at exactly the size is valid
    // and gives an empty view.
    while (start <= sql.size()) {
        const std::size_t end = sql.find('\n', start);
        const std::string_view line = sql.substr(start, end == std::string_view::npos ? sql.npos : end - start);
        scan_line(line, dialect, found, scan);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return found;
}

// The SQL given as an argument, or nothing when it has to come from elsewhere. The options are
// chosen per client because the same letter differs between them, such as `-c` for psql and `-e`
// for mysql.
std::optional<std::string> command_line_sql(const CommandView& view)
{
    const std::string_view name = view.name;
    if (name == "psql" || name == "pgcli" || name == "cockroach") {
        constexpr std::array<std::string_view, 2> options = {"-c", "--command"};
        return value_of(view.arguments, options);
    }
    if (name == "mysql" || name == "mariadb" || name == "mycli" || name == "clickhouse-client") {
        constexpr std::array<std::string_view, 4> options = {"-e", "--execute", "--query", "-q"};
        return value_of(view.arguments, options);
    }
    if (name == "sqlcmd") {
        constexpr std::array<std::string_view, 2> options = {"-Q", "-q"};
        return value_of(view.arguments, options);
    }
    if (name == "duckdb") {
        constexpr std::array<std::string_view, 1> options = {"-c"};
        // Without `-c`, duckdb falls through to the positional form it shares with sqlite3.
        if (auto sql = value_of(view.arguments, options))
            return sql;
    }
    if (name != "sqlite3" && name != "duckdb")
        return std::nullopt;
    // The first positional is the database and the second the SQL, as in `sqlite3 app.db "select
    // 1"`. With one positional there is no SQL here.
    if (view.positionals.size() >= 2)
        return std::string(view.positionals[1]);
    return std::nullopt;
}

}  // namespace

Reason classify_database(const CommandView& view)
{
    std::optional<std::string> sql = command_line_sql(view);
    if (!sql) {
        // Known stdin text is used only when the command line gave no SQL. Failing both, a file
        // option, a pipe or a redirected file gives the from-file reason, and a client started
        // with none of these gives nothing.
        if (view.feed.kind == StdinFeed::Kind::text) {
            sql = view.feed.text;
        } else {
            constexpr std::array<std::string_view, 3> file_options = {"-f", "--file", "-i"};
            if (value_of(view.arguments, file_options) || view.feed.kind == StdinFeed::Kind::piped
                || view.feed.kind == StdinFeed::Kind::file)
                return std::string(kFromFile);
            return std::nullopt;
        }
    }
    ClientCommands found = client_commands(*sql, dialect_of(view.name), view.scan);
    // The order decides which reason is shown: `\i a.sql` followed by `drop table t` is reported
    // as SQL from a file, not as a change.
    if (found.escape)
        return found.escape;
    if (found.loads)
        return std::string(kFromFile);
    if (changes_data(*sql))
        return std::string(kChange);
    return std::nullopt;
}

}  // namespace kavra::guard::classify
