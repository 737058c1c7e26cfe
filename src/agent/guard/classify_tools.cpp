#include "agent/guard/classify_families.hpp"

#include <array>

#include "agent/guard/arguments.hpp"
#include "agent/guard/shell_paths.hpp"

// Commands that only read, search, sort, page or convert, and the options that make them run
// another program or write a file. The two tables below hold those options; the command line
// is read once, with each command's own option syntax, so an option's value is never taken
// for an operand and an operand never for an option.
namespace kavra::guard::classify {

namespace {

// How a command writes its options.
enum class OptionStyle {
    getopt,       // "-abc" clusters, "-ovalue", "-o value", "--long=value", "--long value", "--"
    single_dash,  // whole words after one dash ("-out file", "-cols 8"): no clusters
    compiler,     // whole words after one dash, and a listed option with its value attached
                  // ("-o out", "-oout", "-MF deps.d", "-MFdeps.d"), as cc, ld and as read them
};

struct ToolSyntax {
    std::string_view command;
    OptionStyle style;
    // Short options whose value is the rest of the cluster or the next word (getopt), or the
    // words that take the next word as their value (single_dash); the options of the tables
    // below need not be repeated.
    std::string_view short_values;
    std::array<std::string_view, 14> long_values;  // long options whose value may be the next word
    bool abbreviates;  // a unique beginning of a long option names it (GNU getopt, git)
};

constexpr std::array kToolSyntaxes = std::to_array<ToolSyntax>({
    {"rg", OptionStyle::getopt, "ABCEMTdefgjmrt", {"--type", "--glob", "--iglob", "--regexp", "--file"}, false},
    {"sort", OptionStyle::getopt, "kSt", {"--key", "--buffer-size", "--field-separator", "--files0-from"}, true},
    {"shuf", OptionStyle::getopt, "in", {"--input-range", "--head-count", "--random-source"}, true},
    {"uniq", OptionStyle::getopt, "fsw", {"--skip-fields", "--skip-chars", "--check-chars"}, true},
    {"man", OptionStyle::getopt, "CRLmMSseprE",
     {"--config-file", "--recode", "--locale", "--systems", "--manpath", "--sections", "--extension",
      "--prompt", "--encoding", "--preprocessor"},
     true},
    {"less", OptionStyle::getopt, "bDhjpPtTxyz",
     {"--buffers", "--color", "--max-back-scroll", "--jump-target", "--pattern", "--prompt", "--tag",
      "--tag-file", "--tabs", "--max-forw-scroll", "--window"},
     true},
    {"xxd", OptionStyle::single_dash, "", {"-c", "-cols", "-g", "-groupsize", "-l", "-len", "-n", "-name", "-o",
                                           "-s", "-seek"},
     false},
    {"iconv", OptionStyle::getopt, "ft", {"--from-code", "--to-code"}, true},
    {"openssl", OptionStyle::single_dash, "", {}, false},
    {"zstd", OptionStyle::getopt, "D", {"--patch-from", "--format"}, true},
    {"pandoc", OptionStyle::getopt, "ftrwdMVAB", {"--from", "--to", "--read", "--write", "--defaults",
                                                    "--metadata", "--variable", "--template", "--resource-path"},
     true},
    {"uudecode", OptionStyle::getopt, "", {}, true},
    {"patch", OptionStyle::getopt, "DFgipVxYz",
     {"--ifdef", "--fuzz", "--get", "--input", "--strip", "--version-control", "--debug", "--basename-prefix",
      "--suffix", "--quoting-style"},
     true},
    {"csplit", OptionStyle::getopt, "bn", {"--suffix-format", "--digits"}, true},
    {"tree", OptionStyle::getopt, "LPIHTo",
     {"--charset", "--filelimit", "--timefmt", "--sort", "--gitfile", "--infile", "--hintro", "--houtro"}, false},
    {"sdiff", OptionStyle::getopt, "wI", {"--width", "--ignore-matching-lines", "--tabsize"}, true},
    {"diff3", OptionStyle::getopt, "L", {"--label"}, true},
    {"ctags", OptionStyle::getopt, "hIL", {}, false},
    {"mktemp", OptionStyle::getopt, "p", {"--suffix"}, true},
    // The rules of the archivers, copiers and installers of the classifier ask here too.
    {"tar", OptionStyle::getopt, "fCTXbHKLNV", {"--directory", "--files-from", "--exclude-from", "--file"}, true},
    {"zip", OptionStyle::single_dash, "", {}, false},
    {"install", OptionStyle::getopt, "gmoSt", {"--group", "--mode", "--owner", "--suffix", "--target-directory"},
     true},
    {"split", OptionStyle::getopt, "abClnt", {"--suffix-length", "--additional-suffix", "--bytes", "--line-bytes",
                                              "--lines", "--number", "--separator"},
     true},
    {"rsync", OptionStyle::getopt, "fBM", {"--filter", "--block-size", "--remote-option", "--exclude",
                                           "--include", "--files-from"},
     false},
    {"scp", OptionStyle::getopt, "cFiJlPDX", {}, false},
    // git sub-commands, read after the sub-command's name.
    {"git grep", OptionStyle::getopt, "efABCm", {"--regexp", "--file", "--context", "--max-count"}, true},
    {"git ls-remote", OptionStyle::getopt, "", {"--sort", "--server-option"}, true},
    {"git fetch", OptionStyle::getopt, "oj", {"--server-option", "--jobs", "--depth", "--refmap"}, true},
    {"git fetch-pack", OptionStyle::getopt, "", {"--depth"}, true},
    {"git clone", OptionStyle::getopt, "objc", {"--origin", "--branch", "--jobs", "--config", "--depth",
                                                "--reference", "--separate-git-dir"},
     true},
    {"git archive", OptionStyle::getopt, "", {"--format", "--prefix", "--remote"}, true},
    {"git difftool", OptionStyle::getopt, "t", {"--tool"}, true},
    {"git instaweb", OptionStyle::getopt, "mp", {"--module-path", "--port"}, true},
    {"git diff", OptionStyle::getopt, "SGO", {}, true},
    {"git diff-files", OptionStyle::getopt, "SGO", {}, true},
    {"git diff-index", OptionStyle::getopt, "SGO", {}, true},
    {"git diff-tree", OptionStyle::getopt, "SGO", {}, true},
    {"git log", OptionStyle::getopt, "SGOn", {"--grep", "--author", "--committer", "--max-count"}, true},
    {"git show", OptionStyle::getopt, "SGO", {}, true},
    {"git whatchanged", OptionStyle::getopt, "SGOn", {"--grep", "--author", "--committer", "--max-count"}, true},
    {"git range-diff", OptionStyle::getopt, "SGO", {"--creation-factor"}, true},
    {"git format-patch", OptionStyle::getopt, "v", {"--reroll-count", "--subject-prefix", "--in-reply-to"}, true},
    {"git bugreport", OptionStyle::getopt, "s", {"--suffix"}, true},
    {"git diagnose", OptionStyle::getopt, "s", {"--suffix", "--mode"}, true},
    // Builders, downloaders and dumpers whose only risk here is the file they write.
    {"gcc", OptionStyle::compiler, "",
     {"-I", "-L", "-D", "-U", "-x", "-include", "-isystem", "-iquote", "-idirafter", "-MT", "-MQ", "-Xlinker",
      "-Xassembler", "-Xpreprocessor"},
     false},
    {"ld", OptionStyle::compiler, "", {"-L", "-l", "-T", "-e", "-m", "-z", "-soname", "-rpath", "-u"}, false},
    {"as", OptionStyle::compiler, "", {"-I", "--defsym"}, false},
    {"rustc", OptionStyle::getopt, "LlCWAD",
     {"--crate-type", "--crate-name", "--edition", "--emit", "--extern", "--target", "--cfg", "--cap-lints",
      "--sysroot", "--print", "--explain", "--codegen", "--remap-path-prefix"},
     false},
    {"go build", OptionStyle::single_dash, "", {"-tags", "-ldflags", "-gcflags", "-mod", "-p", "-C", "-pkgdir",
                                                "-toolexec", "-buildmode", "-compiler", "-overlay", "-pgo"},
     false},
    {"go test", OptionStyle::single_dash, "", {"-run", "-bench", "-count", "-timeout", "-tags", "-ldflags",
                                               "-gcflags", "-p", "-parallel", "-covermode", "-coverpkg", "-skip"},
     false},
    {"wget", OptionStyle::getopt, "eUtTwQBDIXRAlig",
     {"--execute", "--user-agent", "--tries", "--timeout", "--wait", "--quota", "--base", "--domains",
      "--include-directories", "--exclude-directories", "--reject", "--accept", "--level", "--input-file"},
     true},
    {"pg_dump", OptionStyle::getopt, "FhpUdnNtTZjSEe",
     {"--format", "--host", "--port", "--username", "--dbname", "--schema", "--table", "--compress", "--jobs",
      "--encoding", "--exclude-schema", "--exclude-table", "--superuser", "--role"},
     true},
    {"pg_dumpall", OptionStyle::getopt, "hpUdlS", {"--host", "--port", "--username", "--dbname", "--database",
                                                   "--superuser", "--role", "--exclude-database"},
     true},
    {"mysqldump", OptionStyle::getopt, "uhPSBdw", {"--user", "--host", "--port", "--socket", "--where",
                                                   "--default-character-set", "--ignore-table", "--databases"},
     true},
    {"tsc", OptionStyle::getopt, "pt", {"--project", "--target", "--module", "--lib", "--jsx", "--moduleResolution",
                                        "--rootDir", "--baseUrl", "--build"},
     false},
    {"esbuild", OptionStyle::getopt, "", {}, false},
    {"pytest", OptionStyle::getopt, "kmpcoWr", {"--maxfail", "--durations", "--rootdir", "--confcutdir",
                                               "--deselect", "--ignore", "--ignore-glob", "--override-ini",
                                               "--tb", "--capture", "--import-mode", "--pyargs"},
     true},
});

// Other names of the compiler drivers read with gcc's syntax: cc, c++, g++, clang, clang++,
// and versioned names such as gcc-12 or clang++-14.
std::string_view syntax_name(std::string_view command)
{
    constexpr std::array<std::string_view, 6> drivers = {"gcc", "g++", "cc", "c++", "clang", "clang++"};
    std::string_view base = command;
    if (const std::size_t dash = base.rfind('-'); dash != std::string_view::npos && dash + 1 < base.size()) {
        const std::string_view version = base.substr(dash + 1);
        if (version.find_first_not_of("0123456789.") == std::string_view::npos)
            base = base.substr(0, dash);
    }
    return is_one_of(base, drivers) ? std::string_view("gcc") : command;
}

// How a program option's value is given and what runs when it is missing.
enum class ProgramValueForm {
    required,         // "-P pager", "--pager=pager"
    attached_or_default,  // "-Opager" or nothing: without it the environment's pager (cat) shows it
    attached_or_unknown,  // "-Hbrowser" or nothing: without it a program the guard cannot see runs
    command_file,     // a file or folder that holds commands or settings that run them
    ssh_option,       // "-o Key=value": a command only for ProxyCommand and the other command keys
};

struct ProgramOptionRow {
    std::string_view command;
    std::string_view option;
    ProgramValueForm value = ProgramValueForm::required;
    std::string_view usual;  // the program the command runs without the option: it passes too
};

// Options that make a command run another program: the value goes through program_option.
constexpr std::array kProgramOptions = std::to_array<ProgramOptionRow>({
    {"rg", "--pre"},
    {"rg", "--hostname-bin"},
    {"sort", "--compress-program"},
    {"man", "-P"},
    {"man", "--pager"},
    {"man", "-H", ProgramValueForm::attached_or_unknown},
    {"man", "--html", ProgramValueForm::attached_or_unknown},
    {"less", "-k", ProgramValueForm::command_file},
    {"less", "--lesskey-file", ProgramValueForm::command_file},
    {"less", "--lesskey-src", ProgramValueForm::command_file},
    {"openssl", "-engine"},
    {"pandoc", "-F"},
    {"pandoc", "--filter"},
    {"pandoc", "-L"},
    {"pandoc", "--lua-filter"},
    {"pandoc", "--pdf-engine"},
    {"sdiff", "--diff-program"},
    {"diff3", "--diff-program"},
    {"tar", "-I"},
    {"tar", "--use-compress-program"},
    {"tar", "--to-command"},
    {"tar", "-F"},
    {"tar", "--info-script"},
    {"tar", "--new-volume-script"},
    {"tar", "--rmt-command"},
    {"tar", "--rsh-command"},
    {"zip", "-TT", ProgramValueForm::required, "unzip -tqq"},
    {"zip", "--unzip-command", ProgramValueForm::required, "unzip -tqq"},
    {"install", "--strip-program"},
    {"split", "--filter"},
    {"rsync", "-e"},
    {"rsync", "--rsh"},
    {"rsync", "--rsync-path"},
    {"scp", "-S"},
    {"scp", "-o", ProgramValueForm::ssh_option},
    {"git grep", "-O", ProgramValueForm::attached_or_default},
    {"git grep", "--open-files-in-pager", ProgramValueForm::attached_or_default},
    {"git ls-remote", "--upload-pack"},
    {"git ls-remote", "--exec"},
    {"git fetch", "--upload-pack"},
    {"git fetch-pack", "--upload-pack"},
    {"git fetch-pack", "--exec"},
    {"git clone", "-u"},
    {"git clone", "--upload-pack"},
    {"git clone", "--template", ProgramValueForm::command_file},
    {"git archive", "--exec"},
    {"git difftool", "-x"},
    {"git difftool", "--extcmd"},
    {"git instaweb", "-b"},
    {"git instaweb", "--browser"},
    {"git instaweb", "-d"},
    {"git instaweb", "--httpd"},
});

struct OutputOptionRow {
    std::string_view command;
    std::string_view option;  // empty for an operand
    std::size_t operand = 0;  // the operand's place, from 1, when `option` is empty
};

// Options and operands that name a file or folder the command writes.
constexpr std::array kOutputOptions = std::to_array<OutputOptionRow>({
    {"sort", "-o"},
    {"sort", "--output"},
    {"sort", "-T"},
    {"sort", "--temporary-directory"},
    {"shuf", "-o"},
    {"shuf", "--output"},
    {"uniq", "", 2},
    {"less", "-o"},
    {"less", "-O"},
    {"less", "--log-file"},
    {"less", "--LOG-FILE"},
    {"xxd", "", 2},
    {"iconv", "-o"},
    {"iconv", "--output"},
    {"openssl", "-out"},
    {"openssl", "-keyout"},
    {"openssl", "-outdir"},
    {"openssl", "-writerand"},
    {"openssl", "-sess_out"},
    {"openssl", "-keylogfile"},
    {"zstd", "-o"},
    {"zstd", "--output-dir-flat"},
    {"zstd", "--output-dir-mirror"},
    {"pandoc", "-o"},
    {"pandoc", "--output"},
    {"pandoc", "--extract-media"},
    {"pandoc", "--log"},
    {"uudecode", "-o"},
    {"uudecode", "--output-file"},
    {"patch", "-o"},
    {"patch", "--output"},
    {"patch", "-r"},
    {"patch", "--reject-file"},
    {"patch", "-d"},
    {"patch", "--directory"},
    {"patch", "-B"},
    {"patch", "--prefix"},
    {"patch", "", 1},
    {"csplit", "-f"},
    {"csplit", "--prefix"},
    {"sdiff", "-o"},
    {"sdiff", "--output"},
    {"tree", "-o"},
    {"ctags", "-f"},
    {"ctags", "-o"},
    {"tar", "-g"},
    {"tar", "--listed-incremental"},
    {"tar", "--index-file"},
    {"tar", "--volno-file"},
    {"zip", "-O"},
    {"zip", "--output-file"},
    {"zip", "-lf"},
    {"zip", "--logfile-path"},
    {"zip", "-b"},
    {"zip", "--temp-path"},
    {"rsync", "--log-file"},
    {"rsync", "--write-batch"},
    {"rsync", "--only-write-batch"},
    {"rsync", "--backup-dir"},
    {"rsync", "-T"},
    {"rsync", "--temp-dir"},
    {"git diff", "--output"},
    {"git diff-files", "--output"},
    {"git diff-index", "--output"},
    {"git diff-tree", "--output"},
    {"git log", "--output"},
    {"git show", "--output"},
    {"git whatchanged", "--output"},
    {"git range-diff", "--output"},
    {"git format-patch", "--output"},
    {"git format-patch", "-o"},
    {"git format-patch", "--output-directory"},
    {"git archive", "-o"},
    {"git archive", "--output"},
    {"git bugreport", "-o"},
    {"git bugreport", "--output-directory"},
    {"git diagnose", "-o"},
    {"git diagnose", "--output-directory"},
    {"gcc", "-o"},
    {"gcc", "--output"},
    {"gcc", "-MF"},
    {"ld", "-o"},
    {"ld", "--output"},
    {"ld", "-Map"},
    {"as", "-o"},
    {"rustc", "-o"},
    {"rustc", "--out-dir"},
    {"go build", "-o"},
    {"go test", "-o"},
    {"go test", "-outputdir"},
    {"go test", "-coverprofile"},
    {"go test", "-cpuprofile"},
    {"go test", "-memprofile"},
    {"go test", "-blockprofile"},
    {"go test", "-mutexprofile"},
    {"go test", "-trace"},
    {"wget", "-O"},
    {"wget", "--output-document"},
    {"wget", "-o"},
    {"wget", "--output-file"},
    {"wget", "-a"},
    {"wget", "--append-output"},
    {"wget", "-P"},
    {"wget", "--directory-prefix"},
    {"wget", "--save-cookies"},
    {"wget", "--warc-file"},
    {"wget", "--rejected-log"},
    {"wget", "--hsts-file"},
    {"pg_dump", "-f"},
    {"pg_dump", "--file"},
    {"pg_dumpall", "-f"},
    {"pg_dumpall", "--file"},
    {"mysqldump", "-r"},
    {"mysqldump", "--result-file"},
    {"mysqldump", "--tab"},
    {"tsc", "--outDir"},
    {"tsc", "--outdir"},
    {"tsc", "--outFile"},
    {"tsc", "--outfile"},
    {"tsc", "--declarationDir"},
    {"tsc", "--tsBuildInfoFile"},
    {"esbuild", "--outfile"},
    {"esbuild", "--outdir"},
    {"esbuild", "--metafile"},
    {"pytest", "--junitxml"},
    {"pytest", "--junit-xml"},
    {"pytest", "--log-file"},
    {"pytest", "--result-log"},
    {"pytest", "--basetemp"},
    {"pytest", "--html"},
});

// Long options that are whole options of their own although a listed one begins with them.
struct WholeLongOption {
    std::string_view command;
    std::string_view option;
};
constexpr std::array kWholeOptions = std::to_array<WholeLongOption>({
    {"install", "--strip"},
});

// The keys of ssh options whose value ssh runs as a command.
constexpr std::array<std::string_view, 4> kSshCommandKeys = {"proxycommand", "localcommand", "knownhostscommand",
                                                             "remotecommand"};

const ToolSyntax* tool_syntax_of(std::string_view command)
{
    command = syntax_name(command);
    for (const ToolSyntax& syntax : kToolSyntaxes)
        if (syntax.command == command)
            return &syntax;
    return nullptr;
}

// One option met on the command line, or an operand (empty `option`).
struct ToolArgument {
    std::string option;  // as written, without its value; a letter of a cluster as "-x"
    std::optional<std::string_view> value;
    std::size_t operand = 0;  // the operand's place, from 1
};

// True when `written` names `listed`: the same, or for a command that takes abbreviations a
// beginning of at least three letters that is not a whole option of its own.
bool names_tool_option(const ToolSyntax& syntax, std::string_view written, std::string_view listed)
{
    if (written == listed)
        return true;
    if (!syntax.abbreviates || !written.starts_with("--") || written.size() < 5 || !listed.starts_with(written))
        return false;
    for (const WholeLongOption& whole : kWholeOptions)
        if (whole.command == syntax.command && whole.option == written)
            return false;
    return true;
}

const ProgramOptionRow* program_option_row(const ToolSyntax& syntax, std::string_view written)
{
    for (const ProgramOptionRow& row : kProgramOptions)
        if (row.command == syntax.command && names_tool_option(syntax, written, row.option))
            return &row;
    return nullptr;
}

const OutputOptionRow* output_option_row(const ToolSyntax& syntax, std::string_view written)
{
    for (const OutputOptionRow& row : kOutputOptions)
        if (row.command == syntax.command && !row.option.empty() && names_tool_option(syntax, written, row.option))
            return &row;
    return nullptr;
}

// True for an option whose value can only be attached ("-Ovalue", "--html=value").
bool takes_optional_value(const ToolSyntax& syntax, std::string_view written)
{
    const ProgramOptionRow* row = program_option_row(syntax, written);
    return row != nullptr
        && (row->value == ProgramValueForm::attached_or_default || row->value == ProgramValueForm::attached_or_unknown);
}

// True when the option takes the next word as its value if none is attached.
bool takes_next_word(const ToolSyntax& syntax, std::string_view written)
{
    if (takes_optional_value(syntax, written))
        return false;
    if (program_option_row(syntax, written) != nullptr || output_option_row(syntax, written) != nullptr)
        return true;
    if (syntax.style == OptionStyle::single_dash || written.starts_with("--"))
        return is_one_of(written, syntax.long_values);
    return written.size() == 2 && syntax.short_values.find(written[1]) != std::string_view::npos;
}

// One option of a compiler driver at arguments[i]: a whole word ("-Wall", "-o" with the next
// word), or a listed option with its value attached ("-oout", "-MFdeps.d"). `i` moves past a
// value taken from the next word.
ToolArgument read_compiler_option(const ToolSyntax& syntax, std::span<const std::string> arguments, std::size_t& i)
{
    const std::string_view argument = arguments[i];
    if (const std::size_t equals = argument.find('='); equals != std::string_view::npos) {
        const std::string_view name = argument.substr(0, equals);
        if (output_option_row(syntax, name) != nullptr || is_one_of(name, syntax.long_values))
            return {std::string(name), argument.substr(equals + 1)};
    }
    if (takes_next_word(syntax, argument)) {
        ToolArgument item{std::string(argument), std::nullopt};
        if (i + 1 < arguments.size())
            item.value = arguments[++i];
        return item;
    }
    for (const OutputOptionRow& row : kOutputOptions)
        if (row.command == syntax.command && !row.option.empty() && !row.option.starts_with("--")
            && argument.size() > row.option.size() && argument.starts_with(row.option))
            return {std::string(row.option), argument.substr(row.option.size())};
    return {std::string(argument), std::nullopt};
}

// The command line read with the command's syntax, in one pass.
std::vector<ToolArgument> read_tool_arguments(const ToolSyntax& syntax, std::span<const std::string> arguments)
{
    std::vector<ToolArgument> read;
    std::size_t operands = 0;
    bool options_end = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (options_end || argument.size() < 2 || argument.front() != '-') {
            read.push_back({{}, argument, ++operands});
            continue;
        }
        if (argument == "--" && syntax.style == OptionStyle::getopt) {
            options_end = true;
            continue;
        }
        if (syntax.style == OptionStyle::compiler && !argument.starts_with("--")) {
            read.push_back(read_compiler_option(syntax, arguments, i));
            continue;
        }
        if (syntax.style == OptionStyle::single_dash || argument.starts_with("--")) {
            const std::size_t equals = argument.find('=');
            ToolArgument item{std::string(argument.substr(0, equals)), std::nullopt};
            if (equals != std::string_view::npos)
                item.value = argument.substr(equals + 1);
            else if (takes_next_word(syntax, item.option) && i + 1 < arguments.size())
                item.value = arguments[++i];
            read.push_back(std::move(item));
            continue;
        }
        // A cluster of short options: the first one that takes a value ends it.
        for (std::size_t j = 1; j < argument.size(); ++j) {
            ToolArgument item{std::string{'-', argument[j]}, std::nullopt};
            const bool optional = takes_optional_value(syntax, item.option);
            if (optional || takes_next_word(syntax, item.option)) {
                if (j + 1 < argument.size())
                    item.value = argument.substr(j + 1);
                else if (!optional && i + 1 < arguments.size())
                    item.value = arguments[++i];
                read.push_back(std::move(item));
                break;
            }
            read.push_back(std::move(item));
        }
    }
    return read;
}

// A value of "-" names standard output, and an empty one turns the option off.
bool names_no_output_file(std::string_view value)
{
    return value.empty() || value == "-";
}

// "-o ProxyCommand=cmd" or "-o 'ProxyCommand cmd'": the command, for the keys that hold one.
std::optional<std::string_view> ssh_option_command(std::string_view value)
{
    std::size_t end = 0;
    while (end < value.size() && value[end] != '=' && value[end] != ' ' && value[end] != '\t')
        ++end;
    if (!is_one_of(ascii_lower(value.substr(0, end)), kSshCommandKeys))
        return std::nullopt;
    while (end < value.size() && (value[end] == '=' || value[end] == ' ' || value[end] == '\t'))
        ++end;
    return value.substr(end);
}

// The value run as a program: its own reasons as a script only, or program_option.
Reason run_value_reason(std::string_view option, std::string_view value, ShellScan& scan, ProgramReasons which)
{
    if (which == ProgramReasons::all)
        return program_option(option, value, scan);
    if (is_harmless_program(value))
        return std::nullopt;
    return nested_script_reason(value, scan);
}

Reason program_argument_reason(const ProgramOptionRow& row, const ToolArgument& argument, ShellScan& scan,
                               ProgramReasons which)
{
    if (which == ProgramReasons::scripts_only
        && (!argument.value || row.value == ProgramValueForm::command_file))
        return std::nullopt;
    if (!argument.value) {
        // Without a value: the environment's pager, or a program the guard cannot see.
        if (row.value == ProgramValueForm::attached_or_unknown)
            return program_option_reason(argument.option);
        return std::nullopt;
    }
    const std::string_view value = *argument.value;
    if (value.empty() || (!row.usual.empty() && value == row.usual))
        return std::nullopt;
    switch (row.value) {
    case ProgramValueForm::command_file:
        return program_option_reason(argument.option);
    case ProgramValueForm::ssh_option:
        if (auto command = ssh_option_command(value))
            return run_value_reason(argument.option, *command, scan, which);
        return std::nullopt;
    case ProgramValueForm::required:
    case ProgramValueForm::attached_or_default:
    case ProgramValueForm::attached_or_unknown:
        break;
    }
    return run_value_reason(argument.option, value, scan, which);
}

// Motions and other keys that only move through the text or leave: "+G", "+100", "+F".
constexpr std::string_view kLessMotionKeys = "0123456789gGpP%FfbBjkeEyYdDuUwzJKqQRr=";

// less runs the argument after "+" ("++" for every file) as keys typed at its prompt: "!"
// and "|" run a shell command, "s" saves the input to a file. A search and plain motions
// are read; any other key could do what the guard cannot see.
Reason less_initial_command(std::string_view keys, ShellScan& scan)
{
    std::size_t count_end = 0;
    while (count_end < keys.size() && keys[count_end] >= '0' && keys[count_end] <= '9')
        ++count_end;
    const std::string_view command = keys.substr(count_end);
    if (command.empty())
        return std::nullopt;
    constexpr std::string_view kOption = "+";
    switch (command.front()) {
    case '/':
    case '?':
        // The pattern runs to the end unless a line break starts a new command.
        if (command.find_first_of("\n\r") == std::string_view::npos)
            return std::nullopt;
        return program_option_reason(kOption);
    case '!':
        return program_option(kOption, command.substr(1), scan);
    case '|':
        // "|m command": the mark letter, then the command.
        return program_option(kOption, command.size() > 2 ? command.substr(2) : std::string_view(), scan);
    case 's':
        if (command.size() > 1)
            return output_target_reason(command.substr(1), scan);
        return std::nullopt;
    default:
        break;
    }
    if (command.find_first_not_of(kLessMotionKeys) == std::string_view::npos)
        return std::nullopt;
    return program_option_reason(kOption);
}

Reason less_initial_commands(const CommandView& view)
{
    for (const std::string& argument : view.arguments) {
        if (argument == "--")
            break;
        if (!argument.starts_with("+"))
            continue;
        std::string_view keys = argument;
        keys.remove_prefix(keys.starts_with("++") ? 2 : 1);
        if (auto reason = less_initial_command(keys, view.scan))
            return reason;
    }
    return std::nullopt;
}

// mktemp creates its file from the template in the current folder, or in the folder of -p
// or --tmpdir=DIR; --tmpdir alone, -t and no template mean the temporary folder.
Reason mktemp_reason(const CommandView& view)
{
    const ToolSyntax* syntax = tool_syntax_of("mktemp");
    if (syntax == nullptr)
        return std::nullopt;
    std::optional<std::string_view> folder;
    std::optional<std::string_view> template_name;
    bool temporary_folder = false;
    for (const ToolArgument& argument : read_tool_arguments(*syntax, view.arguments)) {
        if (argument.option.empty()) {
            if (!template_name)
                template_name = argument.value;
        } else if (argument.option == "-u" || names_tool_option(*syntax, argument.option, "--dry-run")) {
            return std::nullopt;  // nothing is created
        } else if (argument.option == "-p" || names_tool_option(*syntax, argument.option, "--tmpdir")) {
            if (argument.value && !argument.value->empty())
                folder = argument.value;
            else
                temporary_folder = true;
        } else if (argument.option == "-t") {
            temporary_folder = true;
        }
    }
    if (folder) {
        if (!template_name)
            return output_target_reason(*folder, view.scan);
        std::string path(*folder);
        if (!path.ends_with("/"))
            path += '/';
        path += *template_name;
        return output_target_reason(path, view.scan);
    }
    if (temporary_folder || !template_name)
        return std::nullopt;
    return output_target_reason(*template_name, view.scan);
}

}  // namespace

Reason program_options_reason(std::string_view command, std::span<const std::string> arguments, ShellScan& scan,
                              ProgramReasons which)
{
    const ToolSyntax* syntax = tool_syntax_of(command);
    if (syntax == nullptr)
        return std::nullopt;
    for (const ToolArgument& argument : read_tool_arguments(*syntax, arguments)) {
        if (argument.option.empty())
            continue;
        if (const ProgramOptionRow* row = program_option_row(*syntax, argument.option))
            if (auto reason = program_argument_reason(*row, argument, scan, which))
                return reason;
    }
    return std::nullopt;
}

Reason output_options_reason(std::string_view command, std::span<const std::string> arguments,
                             const ShellScan& scan)
{
    const ToolSyntax* syntax = tool_syntax_of(command);
    if (syntax == nullptr)
        return std::nullopt;
    for (const ToolArgument& argument : read_tool_arguments(*syntax, arguments)) {
        if (!argument.value || names_no_output_file(*argument.value))
            continue;
        bool writes = false;
        if (argument.option.empty()) {
            for (const OutputOptionRow& row : kOutputOptions)
                writes = writes
                    || (row.command == syntax->command && row.option.empty() && row.operand == argument.operand);
        } else {
            writes = output_option_row(*syntax, argument.option) != nullptr;
        }
        if (writes)
            if (auto reason = output_target_reason(*argument.value, scan))
                return reason;
    }
    return std::nullopt;
}

Reason classify_tools(const CommandView& view)
{
    if (view.name == "mktemp")
        return mktemp_reason(view);
    if (auto reason = program_options_reason(view.name, view.arguments, view.scan))
        return reason;
    if (view.name == "less")
        if (auto reason = less_initial_commands(view))
            return reason;
    return output_options_reason(view.name, view.arguments, view.scan);
}

}  // namespace kavra::guard::classify
