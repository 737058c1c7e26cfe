/*
 * Decides whether one command, given as a program name and its arguments, deserves a reason text,
 * and returns an empty optional when it does not. classify_command finds the name's family in a
 * table, builds a CommandView with the positionals and the subcommand, and apply passes that view
 * to the family's function. Within a family the checks run in order and the first reason wins, so
 * their order decides which text comes back. Interpreters share one table-driven option reader,
 * and the code it finds goes through inline_code_reason. Families that write files collect the
 * paths and give them to the shared write checks. The views borrow the caller's arguments, feed
 * and scan, so they hold good only during the call.
 */
#include "agent/guard/classifier.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "agent/guard/arguments.hpp"
#include "agent/guard/classify_families.hpp"
#include "agent/guard/inline_code.hpp"
#include "agent/guard/shell_paths.hpp"

namespace kavra::guard {

namespace {

using classify::CommandView;
using classify::Reason;
using classify::is_one_of;
using classify::is_option;

template<std::size_t N>
using Words = std::array<std::string_view, N>;

// Groups programs whose command lines are read in the same way. Each value has its case in apply;
// a value added without one would fall through to the final return there and give no reason.
enum class Family {
    administrator,
    deletion,
    copy,
    link,
    hard_link,
    move,
    stream_editor,
    perl,
    awk,
    netcat,
    remote_shell,
    remote_copy,
    curl,
    wget,
    http_client,
    web_request,
    invoke_expression,
    python,
    node,
    script_runtime,
    deno,
    osascript,
    pacman,
    softwareupdate,
    go,
    node_manager,
    package_manager,
    package_runner,
    git,
    source_hosting,
    containers,
    database,
    mongo,
    redis,
    tar,
    zip,
    seven_zip,
    unzip,
    system,
    deploy,
    cloud,
    ansible,
    tools,
};

// One row of the table. Names are held in lower case without a folder ("remove-item", "rscript")
// and are compared exactly, so the name being looked up has to come in that form.
struct NameFamily {
    std::string_view name;
    Family family;
};

// Every name once, in the order of the families.
constexpr std::array kNameTable = std::to_array<NameFamily>({
    // Administrator rights, deletion and file writes.
    {"sudo", Family::administrator}, {"doas", Family::administrator}, {"su", Family::administrator},
    {"runas", Family::administrator}, {"pkexec", Family::administrator},
    {"rm", Family::deletion}, {"rd", Family::deletion}, {"del", Family::deletion}, {"srm", Family::deletion},
    {"rmdir", Family::deletion}, {"shred", Family::deletion}, {"trash", Family::deletion},
    {"erase", Family::deletion}, {"unlink", Family::deletion}, {"remove-item", Family::deletion},
    {"cp", Family::copy}, {"copy", Family::copy}, {"copy-item", Family::copy}, {"ditto", Family::copy},
    {"ln", Family::link}, {"link", Family::hard_link}, {"install", Family::copy},
    {"mv", Family::move}, {"move", Family::move}, {"move-item", Family::move}, {"ren", Family::move},
    {"rename", Family::move}, {"rename-item", Family::move}, {"md", Family::move}, {"mkdir", Family::move},
    {"touch", Family::move}, {"tee", Family::move}, {"truncate", Family::move}, {"new-item", Family::move},
    {"set-content", Family::move}, {"add-content", Family::move}, {"out-file", Family::move},
    {"split", Family::move},
    {"sed", Family::stream_editor}, {"gsed", Family::stream_editor}, {"perl", Family::perl},
    {"awk", Family::awk}, {"gawk", Family::awk}, {"mawk", Family::awk}, {"nawk", Family::awk},
    // Remote connections and data sent over the network.
    {"nc", Family::netcat}, {"ncat", Family::netcat}, {"netcat", Family::netcat},
    {"telnet", Family::remote_shell}, {"socat", Family::remote_shell}, {"ssh", Family::remote_shell},
    {"autossh", Family::remote_shell}, {"sshpass", Family::remote_shell}, {"ssh-copy-id", Family::remote_shell},
    {"mosh", Family::remote_shell}, {"sftp", Family::remote_shell}, {"ftp", Family::remote_shell},
    {"lftp", Family::remote_shell},
    {"scp", Family::remote_copy}, {"rsync", Family::remote_copy},
    {"curl", Family::curl}, {"wget", Family::wget},
    {"http", Family::http_client}, {"https", Family::http_client}, {"xh", Family::http_client},
    {"xhs", Family::http_client},
    {"invoke-webrequest", Family::web_request}, {"iwr", Family::web_request},
    {"invoke-restmethod", Family::web_request}, {"irm", Family::web_request},
    {"iex", Family::invoke_expression}, {"invoke-expression", Family::invoke_expression},
    // Interpreters and inline code.
    {"python", Family::python}, {"python3", Family::python}, {"python2", Family::python}, {"py", Family::python},
    {"pypy", Family::python}, {"pypy3", Family::python},
    {"node", Family::node}, {"nodejs", Family::node},
    {"ruby", Family::script_runtime}, {"php", Family::script_runtime}, {"lua", Family::script_runtime},
    {"luajit", Family::script_runtime}, {"rscript", Family::script_runtime},
    {"deno", Family::deno}, {"osascript", Family::osascript},
    // Package managers and installers.
    {"pacman", Family::pacman}, {"yay", Family::pacman}, {"paru", Family::pacman},
    {"softwareupdate", Family::softwareupdate}, {"go", Family::go},
    {"npm", Family::node_manager}, {"pnpm", Family::node_manager}, {"yarn", Family::node_manager},
    {"bun", Family::node_manager}, {"cnpm", Family::node_manager},
    {"pip", Family::package_manager}, {"pip3", Family::package_manager}, {"pipx", Family::package_manager},
    {"pipenv", Family::package_manager}, {"poetry", Family::package_manager}, {"pdm", Family::package_manager},
    {"uv", Family::package_manager}, {"conda", Family::package_manager}, {"mamba", Family::package_manager},
    {"micromamba", Family::package_manager}, {"gem", Family::package_manager}, {"bundle", Family::package_manager},
    {"bundler", Family::package_manager}, {"composer", Family::package_manager}, {"cpanm", Family::package_manager},
    {"nix-env", Family::package_manager}, {"nix", Family::package_manager}, {"dotnet", Family::package_manager},
    {"nuget", Family::package_manager}, {"pod", Family::package_manager}, {"carthage", Family::package_manager},
    {"cargo", Family::package_manager}, {"rustup", Family::package_manager}, {"nvm", Family::package_manager},
    {"fnm", Family::package_manager}, {"volta", Family::package_manager}, {"pyenv", Family::package_manager},
    {"rbenv", Family::package_manager}, {"sdk", Family::package_manager}, {"flutter", Family::package_manager},
    {"dart", Family::package_manager}, {"brew", Family::package_manager}, {"port", Family::package_manager},
    {"snap", Family::package_manager}, {"corepack", Family::package_manager}, {"aptitude", Family::package_manager},
    {"apt", Family::package_manager}, {"apt-get", Family::package_manager}, {"yum", Family::package_manager},
    {"dnf", Family::package_manager}, {"zypper", Family::package_manager}, {"apk", Family::package_manager},
    {"flatpak", Family::package_manager}, {"choco", Family::package_manager}, {"winget", Family::package_manager},
    {"scoop", Family::package_manager}, {"mas", Family::package_manager}, {"opam", Family::package_manager},
    {"asdf", Family::package_manager}, {"mise", Family::package_manager},
    {"npx", Family::package_runner}, {"bunx", Family::package_runner}, {"uvx", Family::package_runner},
    // Version control and source hosting.
    {"git", Family::git}, {"gh", Family::source_hosting}, {"glab", Family::source_hosting},
    // Containers.
    {"docker", Family::containers}, {"podman", Family::containers}, {"nerdctl", Family::containers},
    {"docker-compose", Family::containers}, {"podman-compose", Family::containers},
    // Databases.
    {"psql", Family::database}, {"pgcli", Family::database}, {"mysql", Family::database},
    {"mariadb", Family::database}, {"mycli", Family::database}, {"clickhouse-client", Family::database},
    {"sqlite3", Family::database}, {"duckdb", Family::database}, {"sqlcmd", Family::database},
    {"cockroach", Family::database},
    {"mongosh", Family::mongo}, {"mongo", Family::mongo},
    {"redis-cli", Family::redis}, {"valkey-cli", Family::redis}, {"keydb-cli", Family::redis},
    // Archives.
    {"tar", Family::tar}, {"gtar", Family::tar}, {"bsdtar", Family::tar}, {"zip", Family::zip},
    {"7z", Family::seven_zip}, {"7za", Family::seven_zip}, {"rar", Family::seven_zip}, {"unzip", Family::unzip},
    // Processes, services and system settings.
    {"kill", Family::system}, {"killall", Family::system}, {"pkill", Family::system}, {"taskkill", Family::system},
    {"stop-process", Family::system}, {"shutdown", Family::system}, {"reboot", Family::system},
    {"halt", Family::system}, {"poweroff", Family::system}, {"setx", Family::system},
    {"set-executionpolicy", Family::system}, {"launchctl", Family::system}, {"systemctl", Family::system},
    {"service", Family::system}, {"crontab", Family::system}, {"defaults", Family::system},
    {"pmset", Family::system}, {"scutil", Family::system}, {"networksetup", Family::system},
    {"tmutil", Family::system}, {"csrutil", Family::system}, {"spctl", Family::system}, {"sc", Family::system},
    {"schtasks", Family::system}, {"reg", Family::system},
    // Keys, ownership and permissions.
    {"security", Family::system}, {"gpg", Family::system}, {"gpg2", Family::system}, {"ssh-keygen", Family::system},
    {"ssh-add", Family::system}, {"chown", Family::system}, {"chgrp", Family::system}, {"chmod", Family::system},
    {"chflags", Family::system}, {"icacls", Family::system}, {"takeown", Family::system},
    {"attrib", Family::system}, {"xattr", Family::system},
    // Disks, users and network settings.
    {"dd", Family::system}, {"fdisk", Family::system}, {"sfdisk", Family::system}, {"parted", Family::system},
    {"gpt", Family::system}, {"mkfs", Family::system}, {"newfs_apfs", Family::system},
    {"newfs_hfs", Family::system}, {"format", Family::system}, {"diskpart", Family::system},
    {"umount", Family::system}, {"eject", Family::system}, {"mount", Family::system}, {"hdiutil", Family::system},
    {"diskutil", Family::system}, {"passwd", Family::system}, {"chpasswd", Family::system},
    {"useradd", Family::system}, {"usermod", Family::system}, {"userdel", Family::system},
    {"groupadd", Family::system}, {"groupdel", Family::system}, {"sysadminctl", Family::system},
    {"dscl", Family::system}, {"iptables", Family::system}, {"ip6tables", Family::system}, {"nft", Family::system},
    {"ufw", Family::system}, {"pfctl", Family::system}, {"firewall-cmd", Family::system}, {"netsh", Family::system},
    {"ifconfig", Family::system}, {"ip", Family::system}, {"route", Family::system},
    // Linux counterparts of the system commands.
    {"dpkg", Family::system}, {"rpm", Family::system}, {"adduser", Family::system}, {"deluser", Family::system},
    {"addgroup", Family::system}, {"delgroup", Family::system}, {"gpasswd", Family::system},
    {"chsh", Family::system}, {"visudo", Family::system}, {"chattr", Family::system}, {"setfacl", Family::system},
    {"setcap", Family::system}, {"wipefs", Family::system}, {"mkswap", Family::system}, {"swapon", Family::system},
    {"swapoff", Family::system}, {"losetup", Family::system}, {"cryptsetup", Family::system},
    {"nmcli", Family::system}, {"resolvectl", Family::system}, {"sysctl", Family::system},
    {"modprobe", Family::system}, {"insmod", Family::system}, {"rmmod", Family::system},
    {"hostnamectl", Family::system}, {"timedatectl", Family::system}, {"localectl", Family::system},
    {"loginctl", Family::system}, {"update-alternatives", Family::system}, {"gsettings", Family::system},
    {"dconf", Family::system}, {"journalctl", Family::system}, {"at", Family::system},
    // Clusters, infrastructure and deployment.
    {"kubectl", Family::deploy}, {"oc", Family::deploy}, {"helm", Family::deploy}, {"terraform", Family::deploy},
    {"tofu", Family::deploy}, {"terragrunt", Family::deploy}, {"pulumi", Family::deploy},
    {"vercel", Family::deploy}, {"surge", Family::deploy}, {"now", Family::deploy},
    // Cloud and deployment tools.
    {"aws", Family::cloud}, {"gcloud", Family::cloud}, {"gsutil", Family::cloud}, {"az", Family::cloud},
    {"yc", Family::cloud}, {"doctl", Family::cloud}, {"s3cmd", Family::cloud}, {"rclone", Family::cloud},
    {"mc", Family::cloud}, {"oci", Family::cloud}, {"hcloud", Family::cloud}, {"scw", Family::cloud},
    {"fly", Family::cloud}, {"flyctl", Family::cloud}, {"netlify", Family::cloud}, {"heroku", Family::cloud},
    {"firebase", Family::cloud}, {"wrangler", Family::cloud}, {"railway", Family::cloud}, {"render", Family::cloud},
    {"amplify", Family::cloud}, {"supabase", Family::cloud}, {"eb", Family::cloud}, {"serverless", Family::cloud},
    {"sls", Family::cloud}, {"cdk", Family::cloud}, {"sam", Family::cloud},
    {"ansible", Family::ansible}, {"ansible-playbook", Family::ansible},
    // Readers, searchers, sorters, pagers and converters: only some of their options run a
    // program or write a file.
    {"rg", Family::tools}, {"sort", Family::tools}, {"shuf", Family::tools}, {"uniq", Family::tools},
    {"man", Family::tools}, {"less", Family::tools}, {"xxd", Family::tools}, {"iconv", Family::tools},
    {"openssl", Family::tools}, {"zstd", Family::tools}, {"pandoc", Family::tools}, {"uudecode", Family::tools},
    {"patch", Family::tools}, {"csplit", Family::tools}, {"mktemp", Family::tools}, {"sdiff", Family::tools},
    {"diff3", Family::tools}, {"ctags", Family::tools}, {"tree", Family::tools},
    // Builders and dumpers: only the files their options name.
    {"gcc", Family::tools}, {"g++", Family::tools}, {"cc", Family::tools}, {"c++", Family::tools},
    {"clang", Family::tools}, {"clang++", Family::tools}, {"ld", Family::tools}, {"as", Family::tools},
    {"rustc", Family::tools}, {"tsc", Family::tools}, {"esbuild", Family::tools}, {"pytest", Family::tools},
    {"pg_dump", Family::tools}, {"pg_dumpall", Family::tools}, {"mysqldump", Family::tools},
});

// Built from the table at compile time, so the list of names cannot drift from the rows. It keeps
// the table's order and is not sorted; the binary search uses sorted_table instead.
constexpr std::array<std::string_view, kNameTable.size()> kNames = [] {
    std::array<std::string_view, kNameTable.size()> names{};
    for (std::size_t i = 0; i < kNameTable.size(); ++i)
        names[i] = kNameTable[i].name;
    return names;
}();

// The table sorted by name once, for binary search.
const std::vector<NameFamily>& sorted_table()
{
    // A local static is initialised once even when several threads make the first call together,
    // and it is only read afterwards. std::sort does not keep the order of equal elements, so a
    // name listed twice with two families would get an arbitrary one of them.
    static const std::vector<NameFamily> sorted = [] {
        std::vector<NameFamily> table(kNameTable.begin(), kNameTable.end());
        std::sort(table.begin(), table.end(), [](const NameFamily& a, const NameFamily& b) { return a.name < b.name; });
        return table;
    }();
    return sorted;
}

std::optional<Family> family_of(std::string_view name)
{
    const std::vector<NameFamily>& table = sorted_table();
    // The exact name goes first, so names that end in or contain digits, such as pip3, gpg2, s3cmd
    // or 7z, are found as they stand before the version rule below can cut them.
    const auto found = std::lower_bound(table.begin(), table.end(), name,
                                        [](const NameFamily& row, std::string_view key) { return row.name < key; });
    if (found != table.end() && found->name == name)
        return found->family;
    // mkfs.ext4, mkfs.vfat and the other file-system makers.
    if (name.size() > 5 && name.starts_with("mkfs."))
        return Family::system;
    // Versioned names: gcc-12, clang++-14, python3.11, pypy3.10, php8.2, ruby3.1, lua5.4,
    // perl5.36 are the programs of their plain names.
    const std::size_t digits = name.find_first_of("0123456789");
    // The digit must not come first, and after it only digits and dots may follow. "clang++-14"
    // has its first digit at 8, so the base is "clang++-" and loses its dash below; a name with
    // letters after the number does not qualify.
    if (digits != std::string_view::npos && digits > 0
        && name.find_first_not_of("0123456789.", digits) == std::string_view::npos) {
        std::string_view base = name.substr(0, digits);
        if (base.ends_with("-"))
            base.remove_suffix(1);
        constexpr std::array<std::string_view, 13> versioned = {
            "gcc", "g++", "cc", "c++", "clang", "clang++", "python", "pypy", "php", "ruby", "lua", "perl", "node"};
        // The bases in this list all stand in the table, so the recursion ends at its exact
        // search. A base outside the list gives no family, even if the table holds it: "git2" is
        // not read as git.
        if (is_one_of(base, versioned) && base != name)
            return family_of(base);
    }
    return std::nullopt;
}

// --- helpers of the families below ---

bool is_ascii_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool some_argument_is(const CommandView& view, std::span<const std::string_view> words)
{
    return classify::some_argument_is(view.arguments, words);
}

std::string with_name(std::string_view text, std::string_view name)
{
    return std::string(text) + " (" + std::string(name) + ")";
}

// The texts between quotes in program code (' " `, a backslash escaping the next character);
// an unclosed quote runs to the end.
std::vector<std::string_view> quoted_strings(std::string_view code)
{
    // The pieces are views into the code, with backslashes left in. For f('a\'b', "c") they are
    // a\'b and c.
    std::vector<std::string_view> strings;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char quote = code[i];
        if (quote != '\'' && quote != '"' && quote != '`')
            continue;
        const std::size_t start = i + 1;
        std::size_t end = start;
        while (end < code.size() && code[end] != quote)
            end += code[end] == '\\' ? 2 : 1;
        // The step of two over a backslash can land one past the end when the backslash is the
        // last character, so the position is brought back before the cut.
        end = std::min(end, code.size());
        strings.push_back(code.substr(start, end - start));
        // Puts the index on the closing quote, and the loop's increment passes it. Otherwise the
        // closing quote would be taken for the opening of a new string.
        i = end;
    }
    return strings;
}

// Code given on the command line, or known text a command reads as its program: what its
// markers say it does, else whether it is plainly read-only, else the first string in it that
// names a secrets file.
Reason inline_code_reason(std::string_view code, CodeLanguage language, ShellScan& scan)
{
    scan.counter().charge(code.size());
    // The effect comes before the secrets check, so os.remove('.env') is reported as a deletion
    // and its string is not examined.
    if (auto reason = script_effect_reason(code))
        return reason;
    if (auto reason = inline_code_effect(code, language))
        return reason;
    for (std::string_view text : quoted_strings(code))
        if (!text.empty() && is_secrets_target(text, scan))
            return "работа с секретами (" + std::string(text) + ")";
    return std::nullopt;
}

// The program an interpreter reads from standard input: a stream the analysis cannot see, or
// known text read as code.
Reason fed_code_reason(const StdinFeed& feed, CodeLanguage language, ShellScan& scan)
{
    switch (feed.kind) {
    case StdinFeed::Kind::piped:
        return stdin_script_reason(feed);
    case StdinFeed::Kind::text:
        return inline_code_reason(feed.text, language, scan);
    // An interpreter with no input, or one fed from an ordinary file, gives no reason, in line
    // with script files named on the command line.
    case StdinFeed::Kind::nothing:
    case StdinFeed::Kind::file:
        break;
    }
    return std::nullopt;
}

// An interpreter's script named as a file: a process substitution or a descriptor is a
// stream the analysis cannot see, standard input is what the command is fed, and an
// ordinary file gives nothing.
Reason script_file_reason(std::string_view script, CodeLanguage language, const CommandView& view)
{
    // The path is judged as text, so variables are expanded first; a descriptor path held in a
    // variable would otherwise look like an ordinary file.
    switch (script_source(expand_path_vars(script, view.scan))) {
    case ScriptSource::stream:
        // A feed made up on the spot gives an unseen stream the same wording as a pipe.
        return stdin_script_reason({StdinFeed::Kind::piped, {}});
    case ScriptSource::standard_input:
        return fed_code_reason(view.feed, language, view.scan);
    case ScriptSource::file:
        break;
    }
    return std::nullopt;
}

// How an interpreter's command line gives code. Single-dash options cluster (perl -lane,
// ruby -ne); a letter that takes a value ends the cluster.
struct InterpreterSyntax {
    // Besides choosing the checks for the code, the language switches on two special cases in
    // read_interpreter_line: python's -m and perl's -M and -m.
    CodeLanguage language;
    std::string_view code_letters;      // the value is code: the rest of the cluster, or the next word
    std::string_view value_letters;     // the rest of the cluster, or the next word
    std::string_view attached_letters;  // the rest of the cluster only (perl -Mstrict, -i.bak)
    std::string_view digit_letters;     // the digits right after only (perl -l0, -0777)
    std::array<std::string_view, 4> code_long;   // --eval CODE, --eval=CODE
    std::array<std::string_view, 4> value_long;  // long options that take the next word
    // When false, only the letter right after the dash is looked at and the rest of the word is
    // its value, if it takes one.
    bool clusters = true;
};

// The letter m is listed among the value letters, but the reader returns as soon as it meets it,
// because the words after the module belong to the module.
constexpr InterpreterSyntax kPythonSyntax{CodeLanguage::python, "c", "mWXQ", "", "", {}, {"--check-hash-based-pycs"}};
// Without clusters "-pe" would read as -p with the code "e", so node rewrites that spelling before
// using this syntax.
constexpr InterpreterSyntax kNodeSyntax{CodeLanguage::javascript, "ep", "r", "", "", {"--eval", "--print"},
                                        {"--require", "--import", "--loader", "--input-type"}, false};
// The letter i is an attached one, so in "-i.bak" the suffix is not read as more options. M and m
// are attached as well, which keeps the e of "-Mre" from being taken for a code option.
constexpr InterpreterSyntax kPerlSyntax{CodeLanguage::perl, "eE", "", "MmixCdDI", "l0", {}, {}};
constexpr InterpreterSyntax kRubySyntax{CodeLanguage::ruby, "e", "rIEFC", "xKWT", "0", {}, {"--encoding"}};
constexpr InterpreterSyntax kPhpSyntax{CodeLanguage::php, "rRBE", "dcfz", "", "", {}, {}, false};
constexpr InterpreterSyntax kLuaSyntax{CodeLanguage::lua, "e", "l", "", "", {}, {}, false};
constexpr InterpreterSyntax kRSyntax{CodeLanguage::r, "e", "", "", "", {"--expr"}, {}, false};

// What an interpreter's command line holds: the code of its code options, the module of
// python -m, and where its operands (the script file first) begin.
struct InterpreterLine {
    // The texts are owned copies, since one can be cut out of a longer word or put together from a
    // -M option.
    std::vector<std::string> codes;
    std::optional<std::size_t> module_at;  // python -m: the index of the module's word
    // Equal to the number of arguments when there are no operands, so it has to be compared with
    // the size before it is used as an index.
    std::size_t operands = 0;
    bool reads_stdin = false;  // "-" as the script
};

// Reading stops at the first word that is not an option, because what follows a script's name
// belongs to the script. For perl -i.bak -lane CODE file, the first word ends at its i, the second
// takes CODE at its e, and operands is 3, the index of file.
InterpreterLine read_interpreter_line(const InterpreterSyntax& syntax, std::span<const std::string> arguments)
{
    InterpreterLine line;
    std::size_t i = 0;
    for (; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-") {
            line.reads_stdin = true;
            break;
        }
        if (argument == "--") {
            ++i;
            break;
        }
        if (argument.size() < 2 || argument[0] != '-')
            break;
        if (argument.starts_with("--")) {
            const std::size_t equals = argument.find('=');
            // With no "=" the position is npos and the cut keeps the whole word. A code value with
            // further "=" signs stays whole, as the split is at the first one.
            const std::string_view name = std::string_view(argument).substr(0, equals);
            const bool code = is_one_of(name, syntax.code_long);
            if (equals != std::string::npos) {
                if (code)
                    line.codes.push_back(argument.substr(equals + 1));
            } else if (code || is_one_of(name, syntax.value_long)) {
                // A separate value is stepped over even when it is not code, or it would be taken
                // for the script file. An option standing last has no value and is passed by.
                if (i + 1 < arguments.size()) {
                    ++i;
                    if (code)
                        line.codes.push_back(arguments[i]);
                }
            }
            continue;
        }
        // In "-lane" l takes no digits, a and n are in none of the sets, and e is a code letter at
        // the end of the word, so the next word is the code.
        const std::size_t last = syntax.clusters ? argument.size() : 2;
        for (std::size_t j = 1; j < last; ++j) {
            const char letter = argument[j];
            const bool code = syntax.code_letters.find(letter) != std::string_view::npos;
            if (code || syntax.value_letters.find(letter) != std::string_view::npos) {
                std::optional<std::string> value;
                // The rest of the word comes before the next word: "-ecode" and "-e code" give the
                // same text. Taking the next word moves i, so the outer loop does not read it
                // again.
                if (j + 1 < argument.size())
                    value = argument.substr(j + 1);
                else if (i + 1 < arguments.size())
                    value = arguments[++i];
                if (code && value)
                    line.codes.push_back(*value);
                if (letter == 'm' && syntax.language == CodeLanguage::python) {
                    // The index is that of the word holding the module: the same word for "-mpip",
                    // the next one for "-m pip". When -m stands last with no value it is the index
                    // of "-m" itself, so the reader of this field must allow for the prefix.
                    line.module_at = i;
                    line.operands = i + 1;
                    return line;
                }
                break;
            }
            if (syntax.attached_letters.find(letter) != std::string_view::npos) {
                // perl -M'Module;code': a use statement whose text is code.
                const std::string_view value = std::string_view(argument).substr(j + 1);
                // Names such as List::Util=sum use only the listed characters and are no code.
                // With -M'POSIX;unlink "a"' the semicolon, space and quotes fall outside them, so
                // the text is kept as use POSIX;unlink "a"; and examined like a code option.
                if (syntax.language == CodeLanguage::perl && (letter == 'M' || letter == 'm')
                    && value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_:=,")
                           != std::string_view::npos)
                    line.codes.push_back("use " + std::string(value) + ";");
                break;
            }
            // In "-0777ne" the 0 takes 777 with it, n is passed over, and e takes the next word as
            // code.
            if (syntax.digit_letters.find(letter) != std::string_view::npos) {
                while (j + 1 < argument.size() && argument[j + 1] >= '0' && argument[j + 1] <= '9')
                    ++j;
            }
        }
    }
    line.operands = i;
    return line;
}

// The reason of an interpreter's command line: its code, else its script file, else the
// program it reads from standard input.
Reason interpreter_reason(const InterpreterSyntax& syntax, const CommandView& view)
{
    const InterpreterLine line = read_interpreter_line(syntax, view.arguments);
    if (!line.codes.empty()) {
        for (const std::string& code : line.codes)
            if (auto reason = inline_code_reason(code, syntax.language, view.scan))
                return reason;
        // Once code is given on the command line, the operands and standard input are data for
        // that code, so a pipe into python -c is not reported as a piped script.
        return std::nullopt;
    }
    if (line.reads_stdin)
        return fed_code_reason(view.feed, syntax.language, view.scan);
    // A lone "-" was dealt with above. If operands remain, the first is the script; if there are
    // none, the interpreter reads its program from its input, which is the case in "… | python".
    if (line.operands < view.arguments.size())
        return script_file_reason(view.arguments[line.operands], syntax.language, view);
    return fed_code_reason(view.feed, syntax.language, view.scan);
}

// The options of `command` that run a program, then those that name a file it writes.
Reason tool_options(std::string_view command, const CommandView& view)
{
    if (auto reason = classify::program_options_reason(command, view.arguments, view.scan))
        return reason;
    return classify::output_options_reason(command, view.arguments, view.scan);
}

// --- administrator rights, deletion and file writes ---

Reason deletion(const CommandView& view)
{
    // The test for an empty list is needed because all_of is true for no elements: an rm with no
    // path in its arguments must still give the reason. One path outside the temporary scratch
    // space is enough for it too.
    if (!view.positionals.empty()
        && std::all_of(view.positionals.begin(), view.positionals.end(),
                       [&](std::string_view path) { return is_temp_scratch(path, view.scan); }))
        return std::nullopt;
    return std::string("удаление файлов");
}

// For "cp a b dir" the target is dir, the last positional. With -t the folder is its value and the
// last positional is just another source. A single name leaves no target to check.
Reason copy_targets(const CommandView& view)
{
    constexpr Words<2> target_options = {"-t", "--target-directory"};
    // `install -d` makes every named folder.
    constexpr Words<2> folders = {"-d", "--directory"};
    // Restricted to install, because -d has a different meaning for cp and does not turn its
    // operands into folders to make.
    if (view.name == "install" && some_argument_is(view, folders))
        return classify::first_write_reason(view.positionals, view.scan);
    if (auto target = classify::value_of(view.arguments, target_options))
        return classify::write_reason(*target, view.scan);
    if (view.positionals.size() >= 2)
        return classify::write_reason(view.positionals.back(), view.scan);
    return std::nullopt;
}

// cp -l, -al, --link (and its unique beginnings --l, --li, --lin) make hard links instead of
// copies.
bool makes_hard_link(std::span<const std::string> arguments)
{
    for (const std::string& argument : arguments) {
        if (argument == "--")
            return false;
        // The comparison runs the other way round, asking whether "--link" begins with the
        // argument. So "--li" counts and "--link-x" does not, while the length test leaves out
        // "--", which every long option begins with.
        if (argument.size() >= 3 && argument.starts_with("--l") && std::string_view("--link").starts_with(argument))
            return true;
        if (argument.size() < 2 || argument[0] != '-' || argument[1] == '-')
            continue;
        // "-al" passes a and stops at l with true. In "-Slocal" the S ends the word first, so the
        // l of the suffix is not taken for the option.
        for (std::size_t i = 1; i < argument.size(); ++i) {
            if (argument[i] == 'l')
                return true;
            // -S and -t take a value: the rest of the cluster is it.
            if (argument[i] == 'S' || argument[i] == 't' || !is_ascii_alnum(argument[i]))
                break;
        }
    }
    return false;
}

// A hard link shares the file itself: writing through the new name writes the source. So
// every source of a hard link is a write target, as for ln: one in the repository's own
// folder is an edit of git's files, one outside the project a write outside it.
Reason hard_link_sources(const CommandView& view)
{
    constexpr Words<2> target_options = {"-t", "--target-directory"};
    // With a target folder option each remaining name is a source; without it the last name is the
    // destination, which copy_targets has already checked.
    const bool folder_option = classify::value_of(view.arguments, target_options).has_value();
    std::vector<std::string_view> sources;
    for (std::size_t i = 0; i < view.arguments.size(); ++i) {
        const std::string& argument = view.arguments[i];
        // The separate values of these options look like plain names and would otherwise be taken
        // for sources.
        if (argument == "-t" || argument == "--target-directory" || argument == "-S" || argument == "--suffix") {
            ++i;
            continue;
        }
        if (!is_option(argument))
            sources.push_back(argument);
    }
    if (!folder_option && !sources.empty())
        sources.pop_back();  // the destination
    return classify::first_write_reason(sources, view.scan);
}

// Where the copy goes first; then the sources of hard links; then what an option runs
// (install --strip-program).
Reason copy(const CommandView& view)
{
    if (auto reason = copy_targets(view))
        return reason;
    // Reached only when the target itself gave no reason, so "cp -l a b" with an objectionable b
    // is reported for b and not for a.
    if (view.name != "install" && makes_hard_link(view.arguments))
        if (auto reason = hard_link_sources(view))
            return reason;
    return tool_options(view.name, view);
}

// link SOURCE NEW: a hard link, both names write targets.
Reason hard_link(const CommandView& view)
{
    return classify::first_write_reason(view.positionals, view.scan);
}

// A symbolic link (-s in a cluster before a letter that takes a value, or --symbolic).
bool makes_symbolic_link(std::span<const std::string> arguments)
{
    for (const std::string& argument : arguments) {
        if (argument == "--symbolic")
            return true;
        if (argument.size() < 2 || argument[0] != '-' || argument[1] == '-')
            continue;
        // "-sf" and "-fs" both count. In "-bSs" the S comes first, so the s after it is the backup
        // suffix.
        for (std::size_t i = 1; i < argument.size(); ++i) {
            if (argument[i] == 's')
                return true;
            if (argument[i] == 'S' || argument[i] == 't' || !is_ascii_alnum(argument[i]))
                break;
        }
    }
    return false;
}

// Every name ln is given is a write target: the link first, then what it links to. A symbolic
// link's relative target is read from the link's folder, so a link that leads out of the
// project asks too; when the link name may be a folder, the target is tried from inside it as
// well.
Reason link(const CommandView& view)
{
    const std::span<const std::string> arguments = view.arguments;
    constexpr Words<2> target_options = {"-t", "--target-directory"};
    const std::optional<std::string> folder_option = classify::value_of(arguments, target_options);
    const bool symbolic = makes_symbolic_link(arguments);

    std::vector<std::string_view> names;  // positionals less the value of a separate -t
    // The view's positionals cannot be used here, because they also hold the values of a separate
    // -t or -S, which are not names to link.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "-t" || arguments[i] == "--target-directory" || arguments[i] == "-S"
            || arguments[i] == "--suffix") {
            ++i;
            continue;
        }
        if (!is_option(arguments[i]))
            names.push_back(arguments[i]);
    }
    // Stays empty for a single name without a folder option: ln then puts the link in the current
    // folder under the target's last component. The view may point into folder_option, which lives
    // to the end of the function.
    std::optional<std::string_view> destination;
    if (folder_option)
        destination = *folder_option;
    else if (names.size() >= 2)
        destination = names.back();
    const std::size_t sources = folder_option || names.size() < 2 ? names.size() : names.size() - 1;

    std::vector<std::string> folders;  // where the link may be placed, each ending in "/" or empty
    // An empty prefix stands for the current folder, so the target is checked as written.
    if (!destination) {
        folders.emplace_back();
    } else {
        const std::string_view place = *destination;
        if (folder_option || place.ends_with("/")) {
            folders.emplace_back(std::string(place) + (place.ends_with("/") ? "" : "/"));
        } else {
            // A name without a final slash may be the link itself or an existing folder that will
            // hold it, and the command line does not tell which. For "ln -s ../x sub/new" the
            // prefixes are "sub/" and "sub/new/", so both "sub/../x" and "sub/new/../x" are
            // checked below.
            const std::size_t slash = place.rfind('/');
            folders.emplace_back(slash == std::string_view::npos ? std::string() : std::string(place.substr(0, slash + 1)));
            folders.emplace_back(std::string(place) + "/");
        }
        // The place of the link is judged before what it points to, so its reason is the one
        // returned when both would give one.
        if (auto reason = classify::write_reason(place, view.scan))
            return reason;
    }
    for (std::size_t i = 0; i < sources; ++i) {
        const std::string_view source = names[i];
        // A path starting with "/", "~" or "$" does not depend on the link's folder, so joining it
        // to a prefix would make a wrong path.
        const bool relative = !source.empty() && source.front() != '/' && source.front() != '~' && source.front() != '$';
        // A hard link's source is read from the current folder like an ordinary operand, hence it
        // is checked as written even when it is relative.
        if (!symbolic || !relative) {
            if (auto reason = classify::write_reason(source, view.scan))
                return reason;
            continue;
        }
        // Only whether the joined path is refused matters here. The text names the target as it
        // was typed, since the joined path appears nowhere in the command.
        for (const std::string& folder : folders)
            if (check_write_target(folder + std::string(source), view.scan))
                return "запись за пределами папки проекта (" + std::string(source) + ")";
    }
    return std::nullopt;
}

Reason move(const CommandView& view)
{
    // Sources count as write targets along with destinations, since moving a file also changes the
    // place it is taken from.
    if (auto reason = classify::first_write_reason(view.positionals, view.scan))
        return reason;
    // split --filter hands each chunk to a command.
    return tool_options(view.name, view);
}

// -i, -i.bak, -pi, -ni and --in-place edit in place; the letters E I M e l m take a value and
// end the cluster.
bool edits_in_place(std::span<const std::string> arguments)
{
    for (const std::string& argument : arguments) {
        if (argument.starts_with("--in-place"))
            return true;
        if (argument.size() < 2 || argument[0] != '-' || argument[1] == '-')
            continue;
        // "-pi" passes p and finds i. In "-Mstrict" the M stops the scan, so the i inside the
        // module's name is not read as the option; "-ei" stops at e in the same way, its i being
        // program text.
        for (std::size_t i = 1; i < argument.size() && is_ascii_alnum(argument[i]); ++i) {
            const char c = argument[i];
            if (std::string_view("EIMelm").find(c) != std::string_view::npos)
                break;
            if (c == 'i')
                return true;
        }
    }
    return false;
}

// The files an in-place edit writes: the positionals less the program (the value of a
// program option, or else the first positional).
std::vector<std::string_view> edited_files(const CommandView& view, std::string_view program_letters)
{
    // For "sed -i s/a/b/ f.txt" both words are collected and, with no program option seen, the
    // first is dropped, leaving f.txt. For "perl -pi -e CODE a b" the -e marks the program and
    // skips CODE, so a and b both stay.
    const std::span<const std::string> arguments = view.arguments;
    std::vector<std::string_view> files;
    bool has_program = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--expression" || argument == "--file") {
            has_program = true;
            ++i;
            continue;
        }
        if (argument.starts_with("--expression=") || argument.starts_with("--file=")) {
            has_program = true;
            continue;
        }
        if (argument.size() >= 2 && argument[0] == '-' && argument[1] != '-') {
            for (std::size_t pos = 1; pos < argument.size() && is_ascii_alnum(argument[pos]); ++pos) {
                const char c = argument[pos];
                // Without this stop "-ie", an in-place edit with the suffix "e", would count as a
                // program option, and the word after it would be skipped.
                if (c == 'i')
                    break;  // the rest is the backup suffix
                if (program_letters.find(c) != std::string_view::npos) {
                    has_program = true;
                    // When the letter ends its word, the program is the next word and is skipped;
                    // otherwise it is the rest of this word.
                    if (pos + 1 == argument.size())
                        ++i;
                    break;
                }
            }
            continue;
        }
        if (!is_option(argument))
            files.push_back(argument);
    }
    if (!has_program && !files.empty())
        files.erase(files.begin());
    return files;
}

Reason stream_editor(const CommandView& view)
{
    // When the edited files give no reason, the program is still read, because a sed script can
    // write files by itself.
    if (edits_in_place(view.arguments))
        if (auto reason = classify::first_write_reason(edited_files(view, "ef"), view.scan))
            return reason;
    return classify::classify_sed_program(view);
}

Reason perl(const CommandView& view)
{
    // Passing the file check does not end the matter: the code of -e goes through the
    // interpreter's checks as well.
    if (edits_in_place(view.arguments))
        if (auto reason = classify::first_write_reason(edited_files(view, "eE"), view.scan))
            return reason;
    return interpreter_reason(kPerlSyntax, view);
}

// --- remote connections and data sent over the network ---

Reason netcat(const CommandView& view)
{
    // With -z netcat only tests whether a port answers and sends no data. The words are matched
    // whole, so a cluster spelled differently from these still gives the reason.
    constexpr Words<6> probes = {"-z", "-zv", "-vz", "-zw", "-zvw", "-vzw"};
    if (some_argument_is(view, probes))
        return std::nullopt;
    return with_name("подключение к другому компьютеру", view.name);
}

bool is_remote_location(std::string_view path)
{
    if (path.find("://") != std::string_view::npos)
        return true;
    // "host:dir" has its colon at 4 and is remote. "C:\dir" has it at 1 and is taken for a drive
    // letter, and in "./a:b" the slash before the colon marks a local file name.
    const std::size_t colon = path.find(':');
    return colon != std::string_view::npos && colon >= 2 && path.substr(0, colon).find('/') == std::string_view::npos;
}

// rsync --link-dest=DIR hard-links the unchanged files of DIR into the copy, so DIR is a
// write target as the source of any hard link is. A relative DIR is read from the
// destination folder, as rsync reads it; the reason names it as written.
Reason link_dest_reason(const CommandView& view)
{
    if (view.name != "rsync")
        return std::nullopt;
    constexpr Words<1> link_dest = {"--link-dest"};
    for (const std::string& folder : classify::values_of(view.arguments, link_dest)) {
        const bool relative = !folder.empty() && folder.front() != '/' && folder.front() != '~' && folder.front() != '$';
        // Without two positionals there is no destination to start from, so the folder is checked
        // as written.
        if (!relative || view.positionals.size() < 2) {
            if (auto reason = classify::write_reason(folder, view.scan))
                return reason;
            continue;
        }
        // For "rsync -a --link-dest=../prev src out" the path checked is "out/../prev".
        std::string path(view.positionals.back());
        if (!path.ends_with("/"))
            path += '/';
        path += folder;
        if (auto reason = classify::write_reason(path, view.scan)) {
            // The reason would name the joined path, so it is put together again with the folder
            // as typed. Which of the two texts to use is read from the start of the returned
            // reason, so this line depends on the wording write_reason uses for git's files.
            const bool git = reason->starts_with("правка служебных файлов git");
            return std::string(git ? "правка служебных файлов git (" : "запись за пределами папки проекта (") + folder
                + ")";
        }
    }
    return std::nullopt;
}

Reason remote_copy(const CommandView& view)
{
    // A remote side is reported in either direction, as source or destination, and before the
    // local checks, whose paths would mean nothing on another computer.
    if (std::any_of(view.positionals.begin(), view.positionals.end(), is_remote_location))
        return with_name("подключение к другому компьютеру", view.name);
    // These are prefix tests, so --delete-after and --delete-excluded count, and so does
    // --remove-source-files, which deletes on the sending side. The text says --delete for them
    // all.
    for (const std::string& argument : view.arguments)
        if ((argument.size() >= 8 && argument.starts_with("--delete"))
            || (argument.size() >= 15 && argument.starts_with("--remove-source")))
            return "удаление файлов (" + std::string(view.name) + " --delete)";
    if (view.positionals.size() >= 2)
        if (auto reason = classify::write_reason(view.positionals.back(), view.scan))
            return reason;
    if (auto reason = link_dest_reason(view))
        return reason;
    // The remote shell and the remote rsync run even for a copy that looks local.
    return tool_options(view.name, view);
}

constexpr std::string_view kSends = "отправка данных по сети";

Reason wget(const CommandView& view)
{
    for (const std::string& argument : view.arguments) {
        // The prefixes cover --post-data and --post-file as well as --body-data and --body-file.
        if (argument.size() >= 6 && (argument.starts_with("--post") || argument.starts_with("--body")))
            return std::string(kSends);
        if (argument.starts_with("--method=")) {
            // The 9 is the length of "--method=". Upper case makes "post" and "POST" alike; GET
            // and HEAD carry on to the check of the files written.
            const std::string method = classify::ascii_upper(std::string_view(argument).substr(9));
            if (method != "GET" && method != "HEAD")
                return std::string(kSends);
        }
    }
    // The page, the log, the cookies and the archive it writes.
    return classify::output_options_reason("wget", view.arguments, view.scan);
}

bool is_data_item(std::string_view positional)
{
    // An address may hold "=" in its query, so it is ruled out before the signs are looked at.
    if (positional.find("://") != std::string_view::npos)
        return false;
    if (positional.find(":=") != std::string_view::npos)
        return true;
    const std::size_t equals = positional.find('=');
    if (equals == std::string_view::npos || equals < 1)
        return false;
    // "a=1" and "a=" are data for the request body, while "q==x" is a query parameter and sends
    // nothing. A word that starts with "=" has no name and was turned away above.
    return equals + 1 == positional.size() || positional[equals + 1] != '=';
}

Reason http_client(const CommandView& view)
{
    constexpr Words<4> methods = {"POST", "PUT", "PATCH", "DELETE"};
    constexpr Words<2> forms = {"-f", "--form"};
    // The method counts only as the first positional and in upper case. Data items count wherever
    // they stand, because their presence makes the client send a POST even when no method is
    // given.
    if ((!view.positionals.empty() && is_one_of(view.positionals.front(), methods))
        || std::any_of(view.positionals.begin(), view.positionals.end(), is_data_item)
        || some_argument_is(view, forms))
        return std::string(kSends);
    return std::nullopt;
}

Reason web_request(const CommandView& view)
{
    constexpr Words<2> method_options = {"-Method", "-method"};
    if (auto method = classify::value_of(view.arguments, method_options)) {
        // Upper case lets "Post" and "POST" count alike. GET and HEAD do not end the function,
        // since a body or an input file further on still means that data is sent.
        const std::string upper = classify::ascii_upper(*method);
        if (upper != "GET" && upper != "HEAD")
            return std::string(kSends);
    }
    for (const std::string& argument : view.arguments)
        if (classify::equals_ascii_nocase(argument, "-body") || classify::equals_ascii_nocase(argument, "-infile"))
            return std::string(kSends);
    return std::nullopt;
}

// --- interpreters and inline code ---

Reason python(const CommandView& view)
{
    const InterpreterLine line = read_interpreter_line(kPythonSyntax, view.arguments);
    if (line.module_at) {
        // python -m pip install …
        const std::span<const std::string> arguments = view.arguments;
        const std::size_t at = *line.module_at;
        std::string_view module = arguments[at];
        // Covers module_at pointing at the option's own word: "-mpip" becomes "pip". A lone "-m"
        // becomes empty and gives no reason by the length test below.
        if (module.starts_with("-m"))
            module.remove_prefix(2);
        // The prefix also takes in names such as pip3. Other modules end here without a reason, so
        // "python -m http.server" gives none.
        if (module.size() < 3 || !module.starts_with("pip"))
            return std::nullopt;
        // Options may stand between the module and its action, so each later word is compared: in
        // "python -m pip --quiet install x" the action is the second word after the module.
        for (std::size_t j = at + 1; j < arguments.size(); ++j)
            if (arguments[j] == "install" || arguments[j] == "uninstall")
                return "установка пакетов (" + std::string(module) + ")";
        return std::nullopt;
    }
    return interpreter_reason(kPythonSyntax, view);
}

CodeLanguage language_of_runtime(std::string_view name)
{
    if (name == "ruby")
        return CodeLanguage::ruby;
    if (name == "php")
        return CodeLanguage::php;
    if (name == "rscript")
        return CodeLanguage::r;
    // Stands for both lua and luajit, which take their code options in the same way.
    return CodeLanguage::lua;
}

Reason script_runtime(const CommandView& view)
{
    switch (language_of_runtime(view.name)) {
    case CodeLanguage::ruby:
        return interpreter_reason(kRubySyntax, view);
    case CodeLanguage::php:
        return interpreter_reason(kPhpSyntax, view);
    case CodeLanguage::r:
        return interpreter_reason(kRSyntax, view);
    default:
        return interpreter_reason(kLuaSyntax, view);
    }
}

Reason node(const CommandView& view)
{
    constexpr Words<2> checks = {"--check", "-c"};
    // These options only check the script's syntax and do not run it, so neither the script nor
    // the input is examined.
    if (some_argument_is(view, checks))
        return std::nullopt;
    // node -pe CODE: print the value of CODE.
    std::vector<std::string> arguments(view.arguments.begin(), view.arguments.end());
    for (std::string& argument : arguments)
        if (argument == "-pe" || argument == "-ep")
            argument = "-p";
    // The new view borrows the local copy, which is enough because it is used up within this call
    // and the reason is a string of its own.
    CommandView normalized{view.name, arguments, view.positionals, view.sub, view.rest, view.second, view.feed, view.scan};
    return interpreter_reason(kNodeSyntax, normalized);
}

Reason deno(const CommandView& view)
{
    constexpr Words<3> installs = {"install", "upgrade", "uninstall"};
    if (is_one_of(view.sub, installs))
        return "установка пакетов (deno " + view.sub + ")";
    if (view.sub == "publish")
        return std::string("публикация пакетов (deno publish)");
    // The first positional is the word "eval" itself, so the code is the second. With no second
    // one there is nothing to examine.
    if (view.sub == "eval" && view.positionals.size() >= 2)
        return inline_code_reason(view.positionals[1], CodeLanguage::javascript, view.scan);
    return std::nullopt;
}

// --- package managers and installers ---

Reason pacman(const CommandView& view)
{
    // The capital letters are pacman's sync, remove and upgrade operations, and the prefix test
    // takes in forms such as -Syu and -Rns. A query with -Q gives no reason.
    for (const std::string& argument : view.arguments)
        if (argument.size() >= 2 && (argument.starts_with("-S") || argument.starts_with("-R") || argument.starts_with("-U")))
            return with_name("установка программ", view.name);
    return std::nullopt;
}

Reason softwareupdate(const CommandView& view)
{
    constexpr Words<6> installs = {"-i", "--install", "-a", "--all", "-r", "--restart"};
    return some_argument_is(view, installs) ? Reason("установка программ (softwareupdate)") : Reason();
}

Reason go(const CommandView& view)
{
    if (view.sub == "get" || view.sub == "install")
        return "установка пакетов (go " + view.sub + ")";
    // The program, test binary and profiles that go build and go test write.
    if (view.sub == "build" || view.sub == "test")
        return classify::output_options_reason("go " + view.sub, view.rest, view.scan);
    return std::nullopt;
}

// --- version control and source hosting ---

Reason source_hosting(const CommandView& view)
{
    const std::string_view label = view.name == "gh" ? "GitHub" : "GitLab";
    if (view.sub == "api") {
        constexpr Words<2> method_options = {"-X", "--method"};
        constexpr Words<5> fields = {"-f", "-F", "--field", "--raw-field", "--input"};
        const std::optional<std::string> method = classify::value_of(view.arguments, method_options);
        // A field or an input alone is enough, because gh switches the request from GET to POST
        // when fields are added. A method given by name counts unless it is GET, in whatever
        // letter case.
        if ((method && !classify::equals_ascii_nocase(*method, "GET")) || some_argument_is(view, fields))
            return std::string(view.name) + " api: изменение через API";
        return std::nullopt;
    }
    constexpr Words<21> objects = {"pr",      "mr",        "issue",   "release", "repo",     "workflow", "run",
                                   "secret",  "variable",  "gist",    "label",   "ssh-key",  "gpg-key",  "codespace",
                                   "project", "ruleset",   "cache",   "extension", "auth",   "ci",       "org"};
    // The empty entry stands for a command with no action word, such as "gh pr", which gives no
    // reason.
    constexpr Words<11> reads = {"view",  "list",     "ls",    "status", "diff", "checks",
                                 "watch", "download", "clone", "browse", ""};
    // "gh pr merge 5" has the object "pr" and the action "merge", which is not among the reads, so
    // the text is "GitHub: gh pr merge". "gh pr list" stops here, as does an object outside the
    // list.
    if (!is_one_of(view.sub, objects) || is_one_of(view.second, reads))
        return std::nullopt;
    return std::string(label) + ": " + std::string(view.name) + " " + view.sub + " " + std::string(view.second);
}

// --- databases ---

Reason mongo(const CommandView& view)
{
    constexpr Words<1> eval = {"--eval"};
    constexpr Words<7> changes = {"drop", "delete", "remove", "update", "insert", "replace", "rename"};
    const std::optional<std::string> code = classify::value_of(view.arguments, eval);
    // Looked for as parts of the lower-cased code, so "delete" catches deleteOne and deleteMany,
    // and "update" catches updateOne. Without --eval there is no code on the line to look at.
    if (!code)
        return std::nullopt;
    const std::string lower = classify::ascii_lower(*code);
    for (std::string_view word : changes)
        if (lower.find(word) != std::string::npos)
            return std::string("изменение базы данных");
    return std::nullopt;
}

Reason redis(const CommandView& view)
{
    constexpr Words<22> writes = {"flushall", "flushdb", "del",  "unlink", "set",   "setex",  "mset",   "hset",
                                  "hdel",     "expire",  "rename", "config", "shutdown", "lpush", "rpush", "sadd",
                                  "zadd",     "incr",    "decr", "eval",   "script", "debug"};
    for (std::string_view positional : view.positionals)
        if (positional.size() <= 8 && is_one_of(classify::ascii_lower(positional), writes))
            return std::string("изменение базы Redis");
    return std::nullopt;
}

// --- archives ---

// The commands of --checkpoint-action=exec=COMMAND, which tar runs at every checkpoint.
std::vector<std::string_view> tar_checkpoint_commands(std::span<const std::string> arguments)
{
    std::vector<std::string_view> commands;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view action;
        if (arguments[i].starts_with("--checkpoint-action="))
            action = std::string_view(arguments[i]).substr(20);
        else if (arguments[i] == "--checkpoint-action" && i + 1 < arguments.size())
            action = arguments[++i];
        if (action.starts_with("exec="))
            commands.push_back(action.substr(5));
    }
    return commands;
}

// Options of tar that make it run a command whose own reasons show; gtar and bsdtar read the
// same ones.
Reason tar_commands(const CommandView& view)
{
    // The same options are asked about again at the end of tar; this first pass is limited to
    // commands that have reasons of their own, so those come ahead of the archive's path.
    if (auto reason = classify::program_options_reason("tar", view.arguments, view.scan,
                                                       classify::ProgramReasons::scripts_only))
        return reason;
    for (std::string_view command : tar_checkpoint_commands(view.arguments))
        if (auto reason = classify::nested_script_reason(command, view.scan))
            return reason;
    return std::nullopt;
}

// A checkpoint command that is an unknown program.
Reason tar_checkpoint_program(const CommandView& view)
{
    for (std::string_view command : tar_checkpoint_commands(view.arguments))
        if (auto reason = classify::program_option("--checkpoint-action", command, view.scan))
            return reason;
    return std::nullopt;
}

// The archive written or the folder extracted into.
Reason tar_targets(const CommandView& view)
{
    const std::span<const std::string> arguments = view.arguments;
    // The mode letters: the first argument, or, when that is a long option or a short option
    // that takes a value (tar -I zstd -cf …), the first short option cluster that is neither
    // (a long option's name and an option's value hold no mode).
    constexpr Words<13> value_options = {"-f", "-C", "-I", "-F", "-T", "-X", "-b", "-g", "-H", "-K", "-L", "-N",
                                         "-V"};
    const auto takes_value = [&](std::string_view argument) { return is_one_of(argument, value_options); };
    // In "tar czf out.tgz dir" and "tar -xf a.tgz" the first word holds the mode. For "tar -I zstd
    // -cf a.tar d" the first word takes a value, so zstd is passed over and the index becomes 2,
    // the place of -cf.
    std::size_t mode_index = 0;
    if (!arguments.empty() && (arguments[0].starts_with("--") || takes_value(arguments[0]))) {
        // The size means that no mode word was found; the mode then stays empty and only the long
        // options can mark a write.
        mode_index = arguments.size();
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            if (takes_value(arguments[i - 1]))
                continue;
            const std::string& argument = arguments[i];
            if (argument.size() >= 2 && argument[0] == '-' && argument[1] != '-' && !takes_value(argument)) {
                mode_index = i;
                break;
            }
        }
    }
    std::string_view mode;
    if (mode_index < arguments.size()) {
        mode = arguments[mode_index];
        // The old style without a dash and the usual one end up the same: "czf" and "-czf" both
        // give "czf". Only the leading letters are kept, so a path or a number in the same word
        // does not pass for mode letters.
        while (!mode.empty() && mode.front() == '-')
            mode.remove_prefix(1);
        std::size_t letters = 0;
        while (letters < mode.size()
               && ((mode[letters] >= 'a' && mode[letters] <= 'z') || (mode[letters] >= 'A' && mode[letters] <= 'Z')))
            ++letters;
        mode = mode.substr(0, letters);
    }
    constexpr Words<3> writes = {"--create", "--append", "--update"};
    // The letters c, r and u create, append and update an archive; the rest, such as x and t,
    // leave the archive as it is, and then the folder of -C is what matters.
    const bool writing = mode.find_first_of("cru") != std::string_view::npos || some_argument_is(view, writes);
    if (writing) {
        constexpr Words<2> file_options = {"-f", "--file"};
        if (auto archive = classify::value_of(arguments, file_options))
            return classify::write_reason(*archive, view.scan);
        // With f in the cluster the archive is the word after it: for "czf out.tgz dir" that is
        // the one at index 1. A write with no file named gives no path to check.
        if (mode.find('f') != std::string_view::npos && mode_index + 1 < arguments.size())
            return classify::write_reason(arguments[mode_index + 1], view.scan);
        return std::nullopt;
    }
    constexpr Words<2> directory_options = {"-C", "--directory"};
    if (auto directory = classify::value_of(arguments, directory_options))
        return classify::write_reason(*directory, view.scan);
    return std::nullopt;
}

Reason tar(const CommandView& view)
{
    // The order sets which reason is shown: a command with a reason of its own, then the archive
    // or folder, then a program that is not known, and last the side files.
    if (auto reason = tar_commands(view))
        return reason;
    if (auto reason = tar_targets(view))
        return reason;
    if (auto reason = classify::program_options_reason("tar", view.arguments, view.scan))
        return reason;
    if (auto reason = tar_checkpoint_program(view))
        return reason;
    // The snapshot, index and volume-number files tar writes beside the archive.
    return classify::output_options_reason("tar", view.arguments, view.scan);
}

Reason zip(const CommandView& view)
{
    // zip runs the command of -TT to test the archive it made.
    if (auto reason = classify::program_options_reason(view.name, view.arguments, view.scan,
                                                       classify::ProgramReasons::scripts_only))
        return reason;
    // The first word that is not an option is the archive; what follows it are the files packed,
    // which are only read, so the loop stops there. The value of -TT is skipped because a command
    // would otherwise be taken for the archive.
    for (std::size_t i = 0; i < view.arguments.size(); ++i) {
        const std::string& argument = view.arguments[i];
        if (argument == "-TT" || argument == "--unzip-command") {
            ++i;
            continue;
        }
        if (!is_option(argument)) {
            if (auto reason = classify::write_reason(argument, view.scan))
                return reason;
            break;
        }
    }
    // The second pass has no limit to scripts, so it also reports programs that merely are not
    // known, once the archive's path has given no reason.
    if (auto reason = classify::program_options_reason(view.name, view.arguments, view.scan))
        return reason;
    // The new archive of -O, the log file and the folder of the temporary archive.
    return classify::output_options_reason(view.name, view.arguments, view.scan);
}

Reason seven_zip(const CommandView& view)
{
    // -oDIR: the folder an extraction writes into.
    constexpr Words<1> output = {"-o"};
    if (auto folder = classify::value_of(view.arguments, output))
        if (auto reason = classify::write_reason(*folder, view.scan))
            return reason;
    // The first positional is the command letter and the second the archive: for "7z a out.7z src"
    // the path checked is out.7z. With fewer than two there is no archive named.
    if (view.positionals.size() < 2)
        return std::nullopt;
    return classify::write_reason(view.positionals[1], view.scan);
}

Reason unzip(const CommandView& view)
{
    constexpr Words<1> directory = {"-d"};
    // Without -d the files go into the current folder, and that gives no reason here.
    if (auto target = classify::value_of(view.arguments, directory))
        return classify::write_reason(*target, view.scan);
    return std::nullopt;
}

Reason apply(Family family, const CommandView& view)
{
    // There is no default case, so a compiler that checks switches over an enum can point out a
    // family left without one.
    switch (family) {
    case Family::administrator:
        return std::string("права администратора (sudo)");
    case Family::deletion:
        return deletion(view);
    case Family::copy:
        return copy(view);
    case Family::link:
        return link(view);
    case Family::hard_link:
        return hard_link(view);
    case Family::move:
        return move(view);
    case Family::stream_editor:
        return stream_editor(view);
    case Family::perl:
        return perl(view);
    case Family::awk:
        return classify::classify_awk(view);
    case Family::netcat:
        return netcat(view);
    case Family::remote_shell:
        return with_name("подключение к другому компьютеру", view.name);
    case Family::remote_copy:
        return remote_copy(view);
    case Family::curl:
        return classify::classify_curl(view);
    case Family::wget:
        return wget(view);
    case Family::http_client:
        return http_client(view);
    case Family::web_request:
        return web_request(view);
    case Family::invoke_expression:
        return std::string("выполнение составленной команды (Invoke-Expression)");
    case Family::python:
        return python(view);
    case Family::node:
        return node(view);
    case Family::script_runtime:
        return script_runtime(view);
    case Family::deno:
        return deno(view);
    case Family::osascript:
        return std::string("управление системой (osascript)");
    case Family::pacman:
        return pacman(view);
    case Family::softwareupdate:
        return softwareupdate(view);
    case Family::go:
        return go(view);
    case Family::node_manager:
        return classify::classify_node_manager(view);
    case Family::package_manager:
        return classify::classify_package_manager(view);
    case Family::package_runner:
        return with_name("установка пакетов", view.name);
    case Family::git:
        return classify::classify_git(view);
    case Family::source_hosting:
        return source_hosting(view);
    case Family::containers:
        return classify::classify_containers(view);
    case Family::database:
        return classify::classify_database(view);
    case Family::mongo:
        return mongo(view);
    case Family::redis:
        return redis(view);
    case Family::tar:
        return tar(view);
    case Family::zip:
        return zip(view);
    case Family::seven_zip:
        return seven_zip(view);
    case Family::unzip:
        return unzip(view);
    case Family::system:
        return classify::classify_system(view);
    case Family::deploy:
        return classify::classify_deploy(view);
    case Family::cloud:
        return classify::classify_cloud_cli(view.name, view.positionals);
    case Family::ansible:
        return classify::classify_ansible(view);
    case Family::tools:
        return classify::classify_tools(view);
    }
    return std::nullopt;
}

}  // namespace

// An unknown name returns before anything is built, so its arguments are not examined. For "gh pr
// merge 5" the view has the positionals pr, merge and 5, the subcommand "pr", the rest merge and
// 5, and the second word "merge".
std::optional<std::string> classify_command(std::string_view name, std::span<const std::string> arguments,
                                            const StdinFeed& feed, ShellScan& scan)
{
    const std::optional<Family> family = family_of(name);
    if (!family)
        return std::nullopt;
    Subcommand subcommand = split_subcommand(arguments);
    CommandView view{name, arguments, {}, std::move(subcommand.name), std::move(subcommand.rest), {}, feed, scan};
    // The test sees one word at a time, so the value of a separate option, such as out in "-o
    // out", lands among the positionals. Families for which that matters, such as link and
    // hard_link_sources, go through the arguments again themselves.
    for (const std::string& argument : arguments)
        if (!is_option(argument))
            view.positionals.push_back(argument);
    // Options between the subcommand and its action are passed over: in "gh pr --draft create" the
    // second word is "create". It stays empty when no such word follows.
    for (const std::string& word : view.rest)
        if (!is_option(word)) {
            view.second = word;
            break;
        }
    return apply(*family, view);
}

// Covers more than classified_names lists: "gcc-12" and "mkfs.ext4" are recognised by rule and
// have no row of their own.
bool is_classified_name(std::string_view name)
{
    return family_of(name).has_value();
}

std::span<const std::string_view> classified_names()
{
    // The array is a constant with static storage, so the returned span stays valid for the life
    // of the program.
    return kNames;
}

}  // namespace kavra::guard
