/*
 * Decides from a command's name and arguments whether it changes processes, services, keys,
 * permissions, disks, users or network settings, and returns a reason if so. classify_system walks
 * a chain of name tests, and the first branch that matches gives the final answer, either directly
 * or through a helper for that program. Some programs have a list of reading forms and ask for
 * everything else; others have a list of changing forms and let everything else pass. Which kind a
 * program has decides what happens to a word no list mentions. An empty Reason means either a
 * reading use or a name this family does not handle.
 */
#include "agent/guard/classify_families.hpp"

#include <array>

#include "agent/guard/shell_paths.hpp"

namespace kavra::guard::classify {

namespace {

using List = std::span<const std::string_view>;

// N must equal the number of words listed. A larger N compiles but leaves empty views at the end,
// which would match an empty sub-command in is_one_of and would be a prefix of every argument in
// some_argument_starts.
template<std::size_t N>
using Words = std::array<std::string_view, N>;

// Builds the reason text with the program in parentheses: kSystem and "kill" give "управление
// системой (kill)".
std::string with_name(std::string_view text, std::string_view name)
{
    return std::string(text) + " (" + std::string(name) + ")";
}

// Names the sub-command as well, so systemctl with "restart" ends in "(systemctl restart)".
std::string with_sub(std::string_view text, std::string_view name, std::string_view sub)
{
    return std::string(text) + " (" + std::string(name) + " " + std::string(sub) + ")";
}

// These are the opening words of the reasons, in Russian: system management, network settings,
// work with disks, user management and change of access rights.
constexpr std::string_view kSystem = "управление системой";
constexpr std::string_view kNetwork = "настройки сети";
constexpr std::string_view kDisks = "работа с дисками";
constexpr std::string_view kUsers = "управление пользователями";
constexpr std::string_view kPermissions = "смена прав доступа";

// "No reason for" a list of sub-commands: those and the empty one pass, every other asks.
Reason unless_sub(const CommandView& view, List read_only, std::string_view text)
{
    // An unknown sub-command asks, so a new reading one must be added to the caller's list before
    // it passes.
    if (view.sub.empty() || is_one_of(view.sub, read_only))
        return std::nullopt;
    return with_sub(text, view.name, view.sub);
}

// Looks at every argument, options and plain words alike, but only in the exact spelling: "-l" in
// the list does not match "-lf".
bool has_argument(const CommandView& view, List words)
{
    return some_argument_is(view.arguments, words);
}

// Only positionals are searched, so an option never matches. They include the sub-command but not
// the program name, which the size checks below rely on.
bool has_positional(const CommandView& view, List words)
{
    return some_argument_is(std::span<const std::string_view>(view.positionals), words);
}

// A single-dash option cluster ("-ivh") holding one of the letters.
bool cluster_has(std::string_view argument, std::string_view letters)
{
    // The double-dash test keeps long options out; otherwise "--all" would match the letter a. A
    // lone "-" has no letters to search.
    if (argument.size() < 2 || argument[0] != '-' || argument[1] == '-')
        return false;
    return argument.substr(1).find_first_of(letters) != std::string_view::npos;
}

bool some_cluster_has(const CommandView& view, std::string_view letters)
{
    for (const std::string& argument : view.arguments)
        if (cluster_has(argument, letters))
            return true;
    return false;
}

// Prefix matching catches a long option with its value attached, such as "--offset=0x200", which
// has_argument would miss.
bool some_argument_starts(const CommandView& view, List prefixes)
{
    for (const std::string& argument : view.arguments)
        for (std::string_view prefix : prefixes)
            if (argument.starts_with(prefix))
                return true;
    return false;
}

// --- processes, services and settings ---

Reason scutil(const CommandView& view)
{
    constexpr Words<5> read_only = {"-r", "--proxy", "--get", "--dns", "--nwi"};
    // One reading option anywhere on the line is enough to pass. A bare scutil falls through to
    // the reason, since it opens an interactive session.
    if (has_argument(view, read_only))
        return std::nullopt;
    constexpr Words<1> connection = {"--nc"};
    constexpr Words<3> looks = {"status", "list", "show"};
    // "--nc" covers both looking at and controlling connections, so the verb decides: "--nc list"
    // passes and "--nc start" asks.
    if (has_argument(view, connection) && has_positional(view, looks))
        return std::nullopt;
    return with_name(kSystem, "scutil");
}

// Every option has to begin with a reading prefix, so a line that mixes "-getinfo" with
// "-setv4off" still asks. Without options there is no reason.
Reason networksetup(const CommandView& view)
{
    constexpr Words<5> reading = {"-get", "-list", "-print", "-is", "-show"};
    for (const std::string& argument : view.arguments) {
        // Words without a dash, such as the service name "Wi-Fi", say nothing about reading or
        // writing.
        if (!is_option(argument))
            continue;
        bool reads = false;
        for (std::string_view prefix : reading)
            reads = reads || argument.starts_with(prefix);
        if (!reads)
            return with_name(kNetwork, "networksetup");
    }
    return std::nullopt;
}

// One list serves both programs: schtasks takes slash options and sc takes bare verbs. All
// arguments are searched because sc accepts a server name before its verb.
Reason windows_services(const CommandView& view)
{
    constexpr Words<10> changes = {"/create", "/delete", "/change", "/run", "/end",
                                   "start",   "stop",    "config",  "create", "delete"};
    for (const std::string& argument : view.arguments)
        if (is_one_of(ascii_lower(argument), changes))
            return with_name(kSystem, view.name);
    return std::nullopt;
}

Reason chmod_family(const CommandView& view)
{
    // The slash forms are the Windows spelling of recursion. A recursive change asks wherever it
    // points, since the files it reaches are not named on the line.
    constexpr Words<5> recursive = {"-R", "-r", "--recursive", "/s", "/S"};
    if (has_argument(view, recursive))
        return with_name(kPermissions, view.name);
    // Index 0 is skipped because it holds the mode: in "chmod 644 a.txt b.txt" only the two files
    // are checked. The check serves as a yes or no, and the reason reported is the one about
    // permissions.
    for (std::size_t i = 1; i < view.positionals.size(); ++i)
        if (check_write_target(view.positionals[i], view.scan))
            return with_name(kPermissions, view.name);
    return std::nullopt;
}

// Options outside the reading list ask even beside a reading one: "--verify" passes alone, but
// "--verify --batch" asks. The reason text means GPG keys.
Reason gpg(const CommandView& view)
{
    constexpr Words<8> reading = {"-k", "-K", "--verify", "--list-keys", "--list-sigs", "--list-secret-keys",
                                  "--fingerprint", "--version"};
    for (const std::string& argument : view.arguments)
        if (is_option(argument) && !is_one_of(argument, reading))
            return std::string("ключи GPG");
    return std::nullopt;
}

Reason diskutil(const CommandView& view)
{
    constexpr Words<3> read_only = {"list", "info", "activity"};
    // "apfs" is a group with its own verbs, so the second word has to be looked at. Any other
    // verb, or none, reaches unless_sub, where "apfs" is not listed and therefore asks.
    if (view.sub == "apfs" && view.second == "list")
        return std::nullopt;
    return unless_sub(view, read_only, kDisks);
}

// --- Linux counterparts ---

Reason dpkg(const CommandView& view)
{
    constexpr Words<15> changes = {"--install",      "--remove",         "--purge",        "--unpack",
                                   "--configure",    "--triggers-only",  "--set-selections", "--clear-selections",
                                   "--update-avail", "--merge-avail",    "--clear-avail",  "--record-avail",
                                   "--add-architecture", "--remove-architecture", "--forget-old-unavail"};
    // Case matters in the letters: "-P" purges and asks, while "-p" prints package details and
    // passes. The cluster test also catches combined forms such as "-iE"; long names must match in
    // full.
    if (some_cluster_has(view, "irPA") || has_argument(view, changes))
        return with_name("установка программ", "dpkg");
    return std::nullopt;
}

Reason rpm(const CommandView& view)
{
    constexpr Words<11> changes = {"--install", "--upgrade",  "--freshen",  "--erase",   "--reinstall", "--import",
                                   "--initdb",  "--rebuilddb", "--setperms", "--setugids", "--restore"};
    // Only the first letter after the dash is tested, because it selects the mode and later
    // letters modify it. "-ivh" installs and asks, while "-qi" is a query and passes, which is why
    // cluster_has does not fit here. Long options have a second dash in that place and are left to
    // the list below.
    for (const std::string& argument : view.arguments)
        if (argument.size() >= 2 && argument[0] == '-' && std::string_view("iUFe").find(argument[1]) != std::string_view::npos)
            return with_name("установка программ", "rpm");
    if (has_argument(view, changes))
        return with_name("установка программ", "rpm");
    return std::nullopt;
}

Reason swap(const CommandView& view)
{
    constexpr Words<3> showing = {"-s", "--summary", "--show"};
    constexpr Words<1> show_prefix = {"--show="};
    // With no arguments there is no device to switch. The prefix is needed for "--show=NAME,SIZE",
    // which is not equal to "--show".
    if (view.arguments.empty() || has_argument(view, showing) || some_argument_starts(view, show_prefix))
        return std::nullopt;
    return with_name(kDisks, view.name);
}

// One positional names a loop device to show; two attach a file to it. With "-f" the device is
// chosen automatically, so one positional is already the file: "losetup -f" only prints a free
// device, but "losetup -f disk.img" attaches.
Reason losetup(const CommandView& view)
{
    constexpr Words<6> changes = {"-d", "-D", "--detach", "--detach-all", "-c", "--set-capacity"};
    constexpr Words<2> find = {"-f", "--find"};
    if (has_argument(view, changes) || view.positionals.size() >= 2
        || (has_argument(view, find) && !view.positionals.empty()))
        return with_name(kDisks, "losetup");
    return std::nullopt;
}

Reason cryptsetup(const CommandView& view)
{
    constexpr Words<7> read_only = {"status", "luksDump", "isLuks", "tcryptDump", "bitlkDump", "fvault2Dump",
                                    "benchmark"};
    // The same rule as unless_sub, but the reason names the program alone. The mixed-case names
    // match only if view.sub keeps the case that was typed.
    if (view.sub.empty() || is_one_of(view.sub, read_only))
        return std::nullopt;
    return with_name(kDisks, "cryptsetup");
}

// Without these options wipefs just lists the signatures it finds. "-a" erases all of them and
// "-o" the one at an offset, alone or in a cluster such as "-af".
Reason wipefs(const CommandView& view)
{
    constexpr Words<2> long_changes = {"--all", "--offset"};
    if (some_cluster_has(view, "ao") || some_argument_starts(view, long_changes))
        return with_name(kDisks, "wipefs");
    return std::nullopt;
}

Reason nmcli(const CommandView& view)
{
    constexpr Words<5> looks = {"show", "status", "list", "monitor", "help"};
    // An object without a verb, such as "nmcli device", shows its state. With more words, one must
    // be a looking verb: "device wifi list" passes and "connection up home" asks.
    if (view.positionals.size() <= 1 || has_positional(view, looks))
        return std::nullopt;
    return with_name(kNetwork, "nmcli");
}

// The counts include the sub-command. "dns eth0" is two positionals and only shows the setting; a
// server after it makes three and asks. "log-level" takes no link, so its value is already the
// second positional.
Reason resolvectl(const CommandView& view)
{
    constexpr Words<4> actions = {"revert", "flush-caches", "reset-statistics", "reset-server-features"};
    constexpr Words<8> link_settings = {"dns", "domain", "default-route", "llmnr", "mdns", "dnssec", "dnsovertls", "nta"};
    // A link setting shows its value when given only the link.
    if (is_one_of(view.sub, actions) || (is_one_of(view.sub, link_settings) && view.positionals.size() >= 3)
        || (view.sub == "log-level" && view.positionals.size() >= 2))
        return with_name(kNetwork, "resolvectl");
    return std::nullopt;
}

// Settings are written with "-w", loaded from files with "-p" or a long option, or given as plain
// "key=value". The last form needs no option on Linux, so the positionals are searched for "=" as
// well. A key alone is a read.
Reason sysctl(const CommandView& view)
{
    constexpr Words<3> long_changes = {"--write", "--load", "--system"};
    if (some_cluster_has(view, "wp") || some_argument_starts(view, long_changes))
        return with_name(kSystem, "sysctl");
    for (std::string_view positional : view.positionals)
        if (positional.find('=') != std::string_view::npos)
            return with_name(kSystem, "sysctl");
    return std::nullopt;
}

Reason modprobe(const CommandView& view)
{
    constexpr Words<8> dry = {"-n", "--dry-run", "--show-depends", "-c", "--showconfig", "-R", "--resolve-alias",
                              "--version"};
    // A dry-run or query option anywhere on the line passes. Case separates "-R", which resolves
    // an alias, from "-r", which removes a module and asks.
    if (view.arguments.empty() || has_argument(view, dry))
        return std::nullopt;
    return with_name(kSystem, "modprobe");
}

Reason settings_daemon(const CommandView& view)
{
    // hostnamectl, timedatectl, localectl: the set-… commands; hostnamectl also takes a new
    // value after a property name.
    constexpr Words<5> properties = {"hostname", "icon-name", "chassis", "deployment", "location"};
    // "hostnamectl hostname" is one positional and shows the name; "hostnamectl hostname box" is
    // two and sets it. An empty sub-command matches neither part and passes.
    if (view.sub.starts_with("set-")
        || (view.name == "hostnamectl" && is_one_of(view.sub, properties) && view.positionals.size() >= 2))
        return with_sub(kSystem, view.name, view.sub);
    return std::nullopt;
}

// Sub-commands that end or lock a session are not listed, so they ask, as does a name the list
// does not know.
Reason loginctl(const CommandView& view)
{
    constexpr Words<9> read_only = {"list-sessions", "list-users",  "list-seats", "session-status", "show-session",
                                    "user-status",   "show-user",   "seat-status", "show-seat"};
    return unless_sub(view, read_only, kSystem);
}

Reason update_alternatives(const CommandView& view)
{
    // Anything besides these forms asks, including "--config", which may change the chosen
    // program.
    constexpr Words<4> reading = {"--display", "--query", "--list", "--get-selections"};
    if (view.arguments.empty() || has_argument(view, reading))
        return std::nullopt;
    return with_name(kSystem, "update-alternatives");
}

Reason gsettings(const CommandView& view)
{
    // Here the changing verbs are listed, so "get", "monitor" or an empty sub-command passes.
    constexpr Words<3> changes = {"set", "reset", "reset-recursively"};
    return is_one_of(view.sub, changes) ? Reason(with_sub(kSystem, "gsettings", view.sub)) : Reason();
}

Reason dconf(const CommandView& view)
{
    // "read", "list" and "dump" pass because they are not in this list of changing verbs.
    constexpr Words<4> changes = {"write", "reset", "load", "update"};
    return is_one_of(view.sub, changes) ? Reason(with_sub(kSystem, "dconf", view.sub)) : Reason();
}

Reason journalctl(const CommandView& view)
{
    // The shared prefix covers the size, time and files variants, with or without a value. They
    // delete archived journals; other uses pass.
    constexpr Words<1> vacuum = {"--vacuum-"};
    return some_argument_starts(view, vacuum) ? Reason(with_name(kSystem, "journalctl")) : Reason();
}

Reason at(const CommandView& view)
{
    // Without one of these options the command queues a job to run later or removes one, so a bare
    // "at" asks too.
    constexpr Words<4> reading = {"-l", "-c", "-V", "--version"};
    return has_argument(view, reading) ? Reason() : Reason(with_name(kSystem, "at"));
}

}  // namespace

Reason classify_system(const CommandView& view)
{
    // All names below are compared exactly and in lower case, including those of PowerShell
    // commands such as "stop-process".
    const std::string_view name = view.name;

    // Processes, services and system settings.
    if (name == "kill") {
        // "-0" only tests whether a process exists and "-l" lists signal names. Every other
        // signal, and the default one, asks.
        constexpr Words<2> reading = {"-0", "-l"};
        return has_argument(view, reading) ? Reason() : Reason(with_name(kSystem, "kill"));
    }
    // These ask whatever their arguments are, so even a help option gets a reason.
    constexpr Words<10> always_system = {"killall", "pkill",    "taskkill", "stop-process", "shutdown",
                                         "reboot",  "halt",     "poweroff", "setx",         "set-executionpolicy"};
    if (is_one_of(name, always_system))
        return with_name(kSystem, name);
    if (name == "launchctl") {
        constexpr Words<8> read_only = {"list", "print", "print-disabled", "blame", "getenv", "version", "hostinfo",
                                        "managerpid"};
        return unless_sub(view, read_only, kSystem);
    }
    // The sub-command decides, so "systemctl status nginx" passes and "systemctl restart nginx"
    // asks.
    if (name == "systemctl") {
        constexpr Words<12> read_only = {"status",       "is-active",   "is-enabled", "is-failed", "list-units",
                                         "list-unit-files", "list-timers", "list-sockets", "show", "cat", "help",
                                         "get-default"};
        return unless_sub(view, read_only, kSystem);
    }
    // The action follows the service name, as in "service nginx status", so all positionals are
    // searched instead of the sub-command.
    if (name == "service") {
        constexpr Words<1> status = {"status"};
        constexpr Words<1> status_all = {"--status-all"};
        return has_positional(view, status) || has_argument(view, status_all) ? Reason()
                                                                               : Reason(with_name(kSystem, "service"));
    }
    // Only "-l" on its own passes. A bare crontab may read a new table from standard input, and
    // "-l" together with "-u" asks as well.
    if (name == "crontab")
        return view.arguments.size() == 1 && view.arguments[0] == "-l" ? Reason() : Reason(with_name(kSystem, "crontab"));
    // Reading preferences is left alone; only the verbs that alter them are listed.
    if (name == "defaults") {
        constexpr Words<4> changes = {"write", "delete", "import", "rename"};
        return is_one_of(view.sub, changes) ? Reason(with_sub(kSystem, "defaults", view.sub)) : Reason();
    }
    if (name == "pmset") {
        constexpr Words<1> get = {"-g"};
        return has_argument(view, get) ? Reason() : Reason(with_name(kSystem, "pmset"));
    }
    if (name == "scutil")
        return scutil(view);
    if (name == "networksetup")
        return networksetup(view);
    // Starting, stopping or deleting a backup is not in the list and so asks.
    if (name == "tmutil") {
        constexpr Words<7> read_only = {"status",       "version",        "isexcluded",      "listbackups",
                                        "latestbackup", "destinationinfo", "machinedirectory"};
        return unless_sub(view, read_only, kSystem);
    }
    // csrutil takes "status" as a bare word and spctl takes dashed options, so one list holds both
    // styles and is searched in all arguments.
    if (name == "csrutil" || name == "spctl") {
        constexpr Words<4> status = {"-a", "--status", "--assess", "status"};
        return has_argument(view, status) ? Reason() : Reason(with_name(kSystem, name));
    }
    if (name == "sc" || name == "schtasks")
        return windows_services(view);
    if (name == "reg") {
        constexpr Words<7> changes = {"add", "copy", "load", "delete", "import", "unload", "restore"};
        // Lowering makes "REG ADD" match. Verbs outside the list, such as "query", pass.
        return is_one_of(ascii_lower(view.sub), changes) ? Reason("реестр Windows (reg)") : Reason();
    }

    // Keys, ownership and permissions.
    if (name == "security")
        return std::string("связка ключей macOS (security)");
    if (name == "gpg" || name == "gpg2")
        return gpg(view);
    // The three options show a fingerprint, print a certificate and search the known hosts. With
    // none of them the program creates or changes keys, so a bare call asks. A cluster such as
    // "-lf" is not an exact match and asks too.
    if (name == "ssh-keygen") {
        constexpr Words<3> reading = {"-l", "-L", "-F"};
        return has_argument(view, reading) ? Reason() : Reason(with_name("ключи SSH", name));
    }
    if (name == "ssh-add")
        return with_name("ключи SSH", name);
    // A change of owner asks for any path, whereas chmod_family looks at where the files are.
    if (name == "chown" || name == "chgrp")
        return with_name("смена владельца файлов", name);
    constexpr Words<5> chmod_names = {"chmod", "chflags", "icacls", "takeown", "attrib"};
    if (is_one_of(name, chmod_names))
        return chmod_family(view);
    // Matching is exact, so combined letters are listed in both orders, as "-dr" and "-rd".
    if (name == "xattr") {
        constexpr Words<8> changes = {"-d", "-c", "-w", "-r", "-dr", "-rd", "-cr", "-rc"};
        return has_argument(view, changes) ? Reason("смена атрибутов файлов (xattr)") : Reason();
    }

    // Disks, users and network settings.
    constexpr Words<12> always_disks = {"dd",     "fdisk",    "sfdisk", "parted",   "gpt",    "mkfs",
                                        "newfs_apfs", "newfs_hfs", "format", "diskpart", "umount", "eject"};
    // The prefix takes in every file system variant, such as "mkfs.ext4".
    if (is_one_of(name, always_disks) || name.starts_with("mkfs.") || name == "mkswap")
        return with_name(kDisks, name);
    // A bare mount prints what is mounted; any argument at all asks.
    if (name == "mount")
        return view.arguments.empty() ? Reason() : Reason(with_name(kDisks, "mount"));
    if (name == "hdiutil") {
        constexpr Words<3> read_only = {"info", "verify", "imageinfo"};
        return unless_sub(view, read_only, kDisks);
    }
    if (name == "diskutil")
        return diskutil(view);
    constexpr Words<9> always_users = {"passwd",   "chpasswd", "useradd", "usermod", "userdel",
                                       "groupadd", "groupdel", "sysadminctl", "dscl"};
    if (is_one_of(name, always_users))
        return with_name(kUsers, name);
    constexpr Words<7> always_network = {"iptables", "ip6tables", "nft", "ufw", "pfctl", "firewall-cmd", "netsh"};
    if (is_one_of(name, always_network))
        return with_name(kNetwork, name);
    // One positional is the interface to show. A second one, as in "eth0 down", is a setting.
    if (name == "ifconfig")
        return view.positionals.size() >= 2 ? Reason("настройки сети (ifconfig)") : Reason();
    // The verb comes after an object, as in "ip link set", so every positional is searched. A line
    // with none of these verbs, such as "ip addr show", passes.
    if (name == "ip" || name == "route") {
        constexpr Words<7> changes = {"set", "add", "del", "flush", "delete", "change", "replace"};
        return has_positional(view, changes) ? Reason(with_name(kNetwork, name)) : Reason();
    }

    // Linux counterparts.
    if (name == "dpkg")
        return dpkg(view);
    if (name == "rpm")
        return rpm(view);
    constexpr Words<5> always_linux_users = {"adduser", "deluser", "addgroup", "delgroup", "gpasswd"};
    if (is_one_of(name, always_linux_users))
        return with_name(kUsers, name);
    // Listing the permitted shells passes; without that option the login shell is changed, so a
    // bare call asks.
    if (name == "chsh") {
        constexpr Words<2> list = {"-l", "--list-shells"};
        return has_argument(view, list) ? Reason() : Reason(with_name(kUsers, name));
    }
    // The check option only parses the sudoers file; otherwise visudo opens it for editing.
    if (name == "visudo") {
        constexpr Words<2> check = {"-c", "--check"};
        return has_argument(view, check) ? Reason() : Reason(with_name(kUsers, name));
    }
    if (name == "chattr")
        return with_name(kPermissions, name);
    // "--test" prints the resulting access lists without applying them.
    if (name == "setfacl") {
        constexpr Words<1> test = {"--test"};
        return has_argument(view, test) ? Reason() : Reason(with_name(kPermissions, name));
    }
    // "-v" compares a file's capabilities with the given ones and sets nothing.
    if (name == "setcap") {
        constexpr Words<1> verify = {"-v"};
        return has_argument(view, verify) ? Reason() : Reason(with_name(kPermissions, name));
    }
    if (name == "wipefs")
        return wipefs(view);
    if (name == "swapon" || name == "swapoff")
        return swap(view);
    if (name == "losetup")
        return losetup(view);
    if (name == "cryptsetup")
        return cryptsetup(view);
    if (name == "nmcli")
        return nmcli(view);
    if (name == "resolvectl")
        return resolvectl(view);
    if (name == "sysctl")
        return sysctl(view);
    if (name == "modprobe")
        return modprobe(view);
    // These load or remove a kernel module directly and have no dry-run form to let through,
    // unlike modprobe.
    if (name == "insmod" || name == "rmmod")
        return with_name(kSystem, name);
    if (name == "hostnamectl" || name == "timedatectl" || name == "localectl")
        return settings_daemon(view);
    if (name == "loginctl")
        return loginctl(view);
    if (name == "update-alternatives")
        return update_alternatives(view);
    if (name == "gsettings")
        return gsettings(view);
    if (name == "dconf")
        return dconf(view);
    if (name == "journalctl")
        return journalctl(view);
    if (name == "at")
        return at(view);
    // Reached only by names that no branch above handles.
    return std::nullopt;
}

}  // namespace kavra::guard::classify
