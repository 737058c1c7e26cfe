/*
 * Judges a piece of script code in one of seven languages and gives either nothing or a reason
 * built around a construct it cannot accept. inline_code_effect picks the language's tables, runs
 * the Lexer, scans the string tokens for command and URL texts, and then runs the Judge; a refusal
 * at any stage ends the work. Lexer and Judge share one token vector whose texts are views, so the
 * code must outlive both. Inside the Judge, brackets are matched first, then definitions and
 * imports are collected, and after that the uses are looked up, because the lookup depends on
 * both.
 */
#include "agent/guard/inline_code.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The reading is lexical: the code is cut into names, strings, numbers, variables and
// punctuation; the names a statement defines (assignments, loop and lambda variables,
// parameters, imports) are collected; then every name and member chain is looked up in the
// language's table. A table entry is an allowance, so anything the tables do not know asks.
namespace kavra::guard {

namespace {

using Names = std::span<const std::string_view>;

// One lexical piece of the code. The text is a view into the code or a literal, so the code must
// outlive the tokens. A string token holds the body without its quotes, and punct covers operators
// and brackets.
struct Token {
    enum class Kind { name, string, number, variable, punct };
    Kind kind = Kind::punct;
    std::string_view text;
    bool space_before = false;
};

// A module or global object and the members that only read. "*" allows every member.
struct ModuleRow {
    std::string_view name;
    std::string_view members;  // blank-separated; dotted members name a chain ("stdout.write")
};

// The tables and switches that let one Lexer and one Judge read all the languages. The instances
// below fill the fields by position, so a new field must be added in step with them.
struct Language {
    CodeLanguage id;
    std::string_view line_comments;  // "#", "//", "--", blank-separated
    bool block_comments = false;     // /* … */
    bool regex_literals = false;     // /…/ where a value cannot stand
    bool members_always_called = false;  // obj.method without parentheses calls it (Ruby, Perl)
    // Used in three places: the lexer expects a value after such a word, the walks that collect
    // definitions stop at it, and the judge passes it without a further lookup.
    Names keywords;
    Names builtins;  // bare names that only read or compute (functions, constants, objects)
    // A language without rows gets kNoModules, and its names are then judged by keywords, builtins
    // and definitions.
    std::span<const ModuleRow> modules;
    Names open_calls;  // names whose call opens a file: its mode must be a reading one
};

// --- the tables ---------------------------------------------------------------------------

constexpr auto kPythonKeywords = std::to_array<std::string_view>({
    "and", "as", "assert", "async", "await", "break", "continue", "del", "elif", "else", "except", "finally", "for",
    "from", "if", "import", "in", "is", "lambda", "not", "or", "pass", "raise", "return", "try", "while", "with",
    "yield", "True", "False", "None", "def", "global", "nonlocal", "class", "match", "case"});
// A name left out, such as exec, eval or getattr, that is known neither as a definition nor as an
// import ends in a refusal. Adding a name here grants its call with any arguments. open is listed
// too, but its mode is checked first because it also stands in kPythonOpenCalls.
constexpr auto kPythonBuiltins = std::to_array<std::string_view>({
    "print", "len", "range", "enumerate", "zip", "map", "filter", "sorted", "reversed", "sum", "min", "max", "abs",
    "round", "int", "float", "complex", "str", "bytes", "bytearray", "bool", "list", "dict", "set", "tuple",
    "frozenset", "type", "isinstance", "issubclass", "repr", "ascii", "hex", "oct", "bin", "ord", "chr", "any", "all",
    "iter", "next", "divmod", "pow", "hash", "id", "format", "input", "dir", "callable", "hasattr", "slice",
    "object", "Exception", "ValueError", "KeyError", "IndexError", "TypeError", "StopIteration", "open",
    "__name__", "__file__", "__doc__", "NotImplemented", "Ellipsis", "memoryview", "property", "staticmethod",
    "classmethod", "super", "self"});
// A row grants what it lists: os has listdir and stat but not remove or system, so os.remove is
// refused under that name. stdout.write needs its own dotted entry, because stdout alone would
// leave write to the general method list, which lacks it.
constexpr auto kPythonModules = std::to_array<ModuleRow>({
    {"sys", "argv version version_info path platform stdin stdout stderr stdout.write stderr.write stdout.flush "
            "stderr.flush stdin.read stdin.readline stdin.readlines executable maxsize byteorder prefix base_prefix "
            "exec_prefix implementation getdefaultencoding getfilesystemencoding getrecursionlimit getsizeof modules "
            "flags hexversion api_version float_info int_info maxunicode builtin_module_names stdlib_module_names "
            "exit copyright"},
    {"json", "load loads dumps dump JSONDecodeError decoder encoder"},
    {"os", "getcwd getcwdb environ environ.get environ.items environ.keys environ.values getenv sep altsep linesep "
           "pathsep extsep name cpu_count getpid getppid listdir scandir walk path uname getuid getgid geteuid "
           "getegid getlogin getgroups stat lstat access get_terminal_size curdir pardir devnull fspath fsencode "
           "fsdecode R_OK W_OK X_OK F_OK sched_getaffinity getloadavg times isatty"},
    {"os.path", "*"}, {"posixpath", "*"}, {"platform", "*"}, {"math", "*"}, {"cmath", "*"}, {"re", "*"},
    {"random", "*"}, {"string", "*"}, {"itertools", "*"}, {"functools", "*"}, {"operator", "*"},
    {"statistics", "*"}, {"base64", "*"}, {"binascii", "*"}, {"hashlib", "*"}, {"hmac", "*"}, {"uuid", "*"},
    {"textwrap", "*"}, {"pprint", "*"}, {"unicodedata", "*"}, {"decimal", "*"}, {"fractions", "*"},
    {"numbers", "*"}, {"html", "*"}, {"urllib.parse", "*"}, {"calendar", "*"}, {"colorsys", "*"},
    {"difflib", "*"}, {"fnmatch", "*"}, {"keyword", "*"}, {"struct", "*"}, {"zlib", "*"}, {"copy", "*"},
    {"heapq", "*"}, {"bisect", "*"}, {"enum", "*"}, {"typing", "*"}, {"collections", "*"}, {"datetime", "*"},
    {"zoneinfo", "*"}, {"ipaddress", "*"}, {"shlex", "split quote join"}, {"glob", "glob iglob escape"},
    {"locale", "getlocale getpreferredencoding getencoding localeconv"},
    {"time", "time time_ns strftime strptime localtime gmtime perf_counter perf_counter_ns monotonic "
             "monotonic_ns process_time sleep ctime asctime mktime timezone tzname altzone daylight"},
    {"csv", "reader DictReader Sniffer field_size_limit excel excel_tab QUOTE_ALL QUOTE_MINIMAL"},
    {"sysconfig", "get_paths get_path get_config_var get_config_vars get_platform get_python_version "
                  "get_scheme_names"},
    {"site", "getsitepackages getusersitepackages ENABLE_USER_SITE USER_SITE USER_BASE"},
    {"importlib.metadata", "version metadata distribution distributions packages_distributions entry_points "
                           "requires files PackageNotFoundError"},
    {"importlib", "import_module"},
    {"ssl", "OPENSSL_VERSION OPENSSL_VERSION_INFO OPENSSL_VERSION_NUMBER"},
    {"sqlite3", "sqlite_version sqlite_version_info version"},
    {"socket", "gethostname getfqdn"}, {"getpass", "getuser"}, {"pwd", "getpwuid getpwnam getpwall"},
    {"grp", "getgrgid getgrnam getgrall"}, {"tomllib", "load loads"}, {"tomli", "load loads"},
    {"toml", "load loads"}, {"yaml", "safe_load safe_load_all YAMLError"},
    {"pathlib", "Path PurePath PurePosixPath PosixPath"}, {"io", "open StringIO BytesIO TextIOWrapper"},
    {"gzip", "open decompress"}, {"bz2", "open decompress"}, {"lzma", "open decompress"},
    {"codecs", "open decode encode lookup"}, {"shutil", "which disk_usage get_terminal_size"},
});
// The full dotted names matter: check_open_call builds module.member to compare, and judge_chain
// compares the target of an alias, so a name bound by "from gzip import open" is found as
// "gzip.open".
constexpr auto kPythonOpenCalls = std::to_array<std::string_view>({
    "open", "io.open", "gzip.open", "bz2.open", "lzma.open", "codecs.open"});

constexpr auto kJsKeywords = std::to_array<std::string_view>({
    "const", "let", "var", "function", "return", "if", "else", "for", "of", "in", "while", "do", "break",
    "continue", "new", "typeof", "instanceof", "true", "false", "null", "undefined", "NaN", "Infinity", "async",
    "await", "try", "catch", "finally", "throw", "switch", "case", "default", "this", "void", "yield"});
// eval, Function and fetch are absent, so a bare use of them is refused. console, process and some
// other names here also have a row in kJsModules, and that row decides their members.
constexpr auto kJsBuiltins = std::to_array<std::string_view>({
    "console", "process", "JSON", "Math", "Object", "Array", "String", "Number", "Boolean", "Date", "RegExp",
    "Intl", "Buffer", "Set", "Map", "WeakMap", "WeakSet", "Symbol", "Promise", "Error", "TypeError",
    "RangeError", "parseInt", "parseFloat", "isNaN", "isFinite", "encodeURIComponent", "decodeURIComponent",
    "encodeURI", "decodeURI", "URL", "URLSearchParams", "TextDecoder", "TextEncoder", "structuredClone", "atob",
    "btoa", "BigInt", "Deno", "Bun", "require"});
// The text given to require is looked up as it stands, so "fs" and "node:fs" are separate rows,
// each with its own list. writeFileSync is in neither and is refused. promises.readFile is spelled
// with its dot because the chain is matched as a whole.
constexpr auto kJsModules = std::to_array<ModuleRow>({
    {"console", "log error info warn debug dir table trace group groupEnd time timeEnd assert count"},
    {"process", "version versions arch platform argv env cwd pid ppid execPath release uptime memoryUsage hrtime "
                "exitCode exit stdout stderr stdout.write stderr.write stdin stdin.on stdin.setEncoding "
                "stdin.resume title config features on once nextTick"},
    {"JSON", "parse stringify"}, {"Math", "*"}, {"Number", "*"}, {"Intl", "*"}, {"URL", "*"},
    {"URLSearchParams", "*"}, {"Symbol", "*"},
    {"Object", "keys values entries assign fromEntries freeze getOwnPropertyNames getPrototypeOf is"},
    {"Array", "isArray from of"}, {"String", "fromCharCode fromCodePoint raw"}, {"Date", "now parse UTC"},
    {"Buffer", "from byteLength alloc concat isBuffer compare"},
    {"Promise", "all allSettled any race resolve reject"},
    {"Deno", "version args cwd env env.get env.toObject build pid readTextFileSync readTextFile readFileSync "
             "readFile readDirSync readDir statSync stat lstatSync realPathSync execPath"},
    {"Bun", "version revision argv env file main"},
    // Modules of require().
    {"fs", "readFileSync readdirSync existsSync statSync lstatSync realpathSync readlinkSync accessSync readFile "
           "readdir stat lstat access readlink realpath constants promises.readFile promises.readdir "
           "promises.stat promises.lstat promises.access"},
    {"fs/promises", "readFile readdir stat lstat access readlink realpath"},
    {"node:fs", "readFileSync readdirSync existsSync statSync lstatSync realpathSync readFile readdir stat"},
    {"path", "*"}, {"node:path", "*"}, {"os", "*"}, {"node:os", "*"}, {"url", "*"}, {"querystring", "*"},
    {"util", "inspect format types isDeepStrictEqual promisify TextDecoder TextEncoder"},
    {"crypto", "createHash createHmac randomUUID randomBytes randomInt getHashes getCiphers timingSafeEqual"},
    {"zlib", "gunzipSync gzipSync inflateSync deflateSync brotliDecompressSync"},
    {"v8", "getHeapStatistics"}, {"module", "builtinModules"}, {"buffer", "Buffer"}, {"string_decoder", "*"},
    {"assert", "*"}, {"events", "EventEmitter once"}, {"readline", "createInterface"},
});

constexpr auto kPerlKeywords = std::to_array<std::string_view>({
    "if", "unless", "else", "elsif", "while", "until", "for", "foreach", "my", "our", "local", "use", "no",
    "and", "or", "not", "xor", "eq", "ne", "lt", "gt", "le", "ge", "cmp", "x", "last", "next", "redo", "return",
    "sub", "BEGIN", "END", "do", "__END__", "__DATA__", "__FILE__", "__LINE__", "strict", "warnings", "utf8"});
// system, exec, unlink and eval are left out and so are refused. open is listed, yet judge_chain
// sends it to check_perl_open before this table is asked.
constexpr auto kPerlBuiltins = std::to_array<std::string_view>({
    "print", "printf", "say", "split", "join", "length", "substr", "index", "rindex", "uc", "lc", "ucfirst",
    "lcfirst", "sprintf", "chomp", "chop", "chr", "ord", "hex", "oct", "abs", "int", "sqrt", "sin", "cos",
    "atan2", "exp", "log", "rand", "srand", "sort", "reverse", "keys", "values", "each", "exists", "defined",
    "delete", "scalar", "wantarray", "push", "pop", "shift", "unshift", "splice", "map", "grep", "time",
    "localtime", "gmtime", "die", "warn", "exit", "STDIN", "STDOUT", "STDERR", "ARGV", "ARGVOUT", "ENV", "eof",
    "pos", "quotemeta", "ref", "lock", "close", "binmode", "readline", "open", "decode_json", "encode_json",
    "from_json", "to_json", "Dumper", "sum", "sum0", "max", "min", "maxstr", "minstr", "first", "uniq",
    "shuffle", "reduce", "any", "all", "none", "floor", "ceil", "strftime", "basename", "dirname", "getcwd",
    "cwd", "JSON", "PP", "List", "Util", "Data", "POSIX", "File", "Basename", "Cwd", "Scalar", "Time", "Local",
    "HiRes", "lstat", "stat", "wait", "sleep", "study", "lcfirst", "pack", "unpack", "vec", "fc"});
constexpr auto kPerlOpenCalls = std::to_array<std::string_view>({"open"});

constexpr auto kRubyKeywords = std::to_array<std::string_view>({
    "if", "unless", "else", "elsif", "end", "do", "while", "until", "for", "in", "then", "begin", "rescue",
    "ensure", "case", "when", "and", "or", "not", "true", "false", "nil", "self", "return", "next", "break",
    "def", "lambda", "proc", "yield", "BEGIN", "END", "__FILE__", "__LINE__", "require", "require_relative"});
// system, exec, eval and send are left out. Kernel is listed, but Kernel.system is still refused,
// as its member is judged by the general method list.
constexpr auto kRubyBuiltins = std::to_array<std::string_view>({
    "puts", "print", "p", "pp", "printf", "sprintf", "format", "gets", "chomp", "rand", "sleep", "loop", "exit",
    "Integer", "Float", "String", "Array", "Hash", "Rational", "Complex", "STDIN", "STDOUT", "STDERR", "ARGV",
    "ARGF", "ENV", "RUBY_VERSION", "RUBY_PLATFORM", "RUBY_ENGINE", "RUBY_PATCHLEVEL", "RUBY_RELEASE_DATE",
    "JSON", "YAML", "Math", "Time", "Date", "File", "Dir", "Gem", "Set", "Struct", "Comparable", "Kernel",
    "Process", "Etc", "open", "raise", "block_given?", "binding"});
constexpr auto kRubyModules = std::to_array<ModuleRow>({
    {"JSON", "parse generate pretty_generate dump load"}, {"YAML", "safe_load load_file safe_load_file dump"},
    {"Math", "*"}, {"Time", "now at parse mktime"}, {"Date", "today parse new"}, {"Set", "new"},
    {"File", "read readlines foreach exist? exists? file? directory? basename dirname extname join expand_path "
             "absolute_path realpath size size? mtime ctime atime stat lstat symlink? readable? open new "
             "zero? empty? fnmatch split"},
    {"Dir", "pwd glob entries children exist? exists? home each_child"},
    {"Gem", "loaded_specs version ruby_version platforms"}, {"Etc", "nprocessors getlogin"},
    {"Process", "pid clock_gettime"}, {"STDIN", "read readlines each_line gets"},
    {"ARGF", "read readlines each_line gets"}, {"ENV", "fetch keys values to_h key?"},
    {"Integer", "sqrt"},
});
constexpr auto kRubyOpenCalls = std::to_array<std::string_view>({"open", "File.open", "File.new"});

constexpr auto kPhpKeywords = std::to_array<std::string_view>({
    "echo", "print", "if", "else", "elseif", "foreach", "for", "while", "as", "function", "fn", "return", "true",
    "false", "null", "TRUE", "FALSE", "NULL", "array", "isset", "empty", "list", "and", "or", "new", "exit",
    "die", "instanceof"});
// PHP has no module rows, so a function the code does not define is judged by this list:
// file_put_contents, unlink and exec are missing and refused, while fopen goes through the mode
// check first.
constexpr auto kPhpBuiltins = std::to_array<std::string_view>({
    "print_r", "var_dump", "var_export", "printf", "sprintf", "json_encode", "json_decode", "phpversion",
    "PHP_VERSION", "PHP_OS", "PHP_OS_FAMILY", "PHP_EOL", "PHP_INT_MAX", "PHP_INT_SIZE", "PHP_BINARY",
    "extension_loaded", "get_loaded_extensions", "ini_get", "phpinfo", "file_get_contents", "file",
    "file_exists", "is_file", "is_dir", "is_readable", "basename", "dirname", "realpath", "getcwd", "getenv",
    "count", "strlen", "strtoupper", "strtolower", "trim", "ltrim", "rtrim", "explode", "implode", "str_replace",
    "substr", "strpos", "str_contains", "str_starts_with", "str_ends_with", "array_keys", "array_values",
    "array_map", "array_filter", "array_sum", "array_slice", "in_array", "sort", "ksort", "max", "min", "round",
    "floor", "ceil", "intval", "floatval", "strval", "date", "time", "microtime", "md5", "sha1", "hash",
    "base64_encode", "base64_decode", "urlencode", "rawurlencode", "htmlspecialchars", "preg_match",
    "preg_match_all", "preg_replace", "preg_split", "str_repeat", "ucfirst", "number_format", "range", "fgets",
    "STDIN", "function_exists", "class_exists", "memory_get_usage", "php_uname", "php_sapi_name", "uniqid",
    "random_int", "mt_rand", "version_compare", "gettype", "is_array", "is_string", "is_numeric", "fopen",
    "stream_get_contents", "json_last_error_msg", "mb_strlen", "mb_strtoupper", "mb_strtolower", "str_pad",
    "sprintf", "array_unique", "array_merge", "array_reverse", "array_flip", "usort", "uasort", "print"});
constexpr auto kPhpOpenCalls = std::to_array<std::string_view>({"fopen"});

constexpr auto kLuaKeywords = std::to_array<std::string_view>({
    "local", "function", "end", "for", "in", "do", "if", "then", "else", "elseif", "while", "repeat", "until",
    "return", "break", "and", "or", "not", "nil", "true", "false"});
constexpr auto kLuaBuiltins = std::to_array<std::string_view>({
    "print", "io", "string", "math", "table", "os", "utf8", "tostring", "tonumber", "type", "pairs", "ipairs",
    "select", "next", "unpack", "_VERSION", "arg", "error", "assert", "pcall", "rawlen", "rawget", "require"});
// os.execute, os.remove and io.popen are not in their rows, so each is refused. io.open is listed
// and then has its mode read through kLuaOpenCalls.
constexpr auto kLuaModules = std::to_array<ModuleRow>({
    {"io", "read write lines open stdout stdout.write stderr stderr.write stdin stdin.read stdin.lines"},
    {"string", "*"}, {"math", "*"}, {"table", "*"}, {"utf8", "*"}, {"os", "time date clock getenv difftime"},
});
constexpr auto kLuaOpenCalls = std::to_array<std::string_view>({"io.open"});

constexpr auto kRKeywords = std::to_array<std::string_view>({
    "if", "else", "for", "in", "while", "repeat", "function", "return", "next", "break", "TRUE", "FALSE", "NULL",
    "NA", "Inf", "NaN", "T", "F"});
// A dot is part of an R name, so read.csv and Sys.time are single entries rather than chains.
// system, unlink, file.remove and eval are left out and refused.
constexpr auto kRBuiltins = std::to_array<std::string_view>({
    "print", "cat", "sessionInfo", "R.version.string", "R.version", "R.home", "paste", "paste0", "sprintf",
    "format", "sum", "mean", "median", "sd", "var", "length", "nrow", "ncol", "head", "tail", "summary", "str",
    "read.csv", "read.table", "readLines", "readRDS", "file.exists", "list.files", "getwd", "Sys.time",
    "Sys.Date", "Sys.getenv", "Sys.info", "packageVersion", "installed.packages", "library", "require",
    "requireNamespace", "c", "seq", "seq_len", "seq_along", "rep", "sqrt", "round", "nchar", "toupper",
    "tolower", "gsub", "sub", "grepl", "regmatches", "strsplit", "unlist", "lapply", "sapply", "vapply", "apply",
    "exists", "is.null", "names", "as.numeric", "as.character", "as.integer", "table", "version", ".libPaths",
    "max", "min", "range", "abs", "nlevels", "levels", "factor", "list", "data.frame", "matrix", "dim",
    "capabilities", "R_compiled_by", "citation", "commandArgs", "stdin", "file.info", "basename", "dirname",
    "normalizePath", "toJSON", "fromJSON", "message", "invisible", "suppressMessages", "quit", "q"});
constexpr std::array<ModuleRow, 0> kNoModules = {};
constexpr std::array<std::string_view, 0> kNoNames = {};

// Methods and properties that only read a value or change the value itself in memory: those
// of strings, numbers, lists, maps, dates, matches, paths and files opened for reading.
constexpr auto kReadOnlyMethods = std::to_array<std::string_view>({
    "get", "keys", "values", "items", "split", "rsplit", "splitlines", "strip", "lstrip", "rstrip", "join",
    "upper", "lower", "title", "capitalize", "casefold", "swapcase", "replace", "startswith", "endswith", "find",
    "rfind", "index", "rindex", "count", "format", "format_map", "encode", "decode", "isdigit", "isalpha",
    "isalnum", "isspace", "isupper", "islower", "isnumeric", "isdecimal", "isidentifier", "zfill", "center",
    "ljust", "rjust", "partition", "rpartition", "expandtabs", "translate", "maketrans", "removeprefix",
    "removesuffix", "read", "readline", "readlines", "readable", "seekable", "seek", "tell", "close", "fileno",
    "isatty", "hexdigest", "digest", "update", "copy", "append", "extend", "insert", "pop", "remove", "clear",
    "sort", "reverse", "add", "discard", "union", "intersection", "difference", "issubset", "issuperset",
    "setdefault", "fromkeys", "most_common", "elements", "total", "isoformat", "strftime", "strptime", "date",
    "time", "year", "month", "day", "hour", "minute", "second", "weekday", "isoweekday", "now", "today",
    "utcnow", "fromisoformat", "fromtimestamp", "timestamp", "total_seconds", "days", "seconds",
    "microseconds", "astimezone", "group", "groups", "groupdict", "span", "start", "end", "match", "search",
    "findall", "finditer", "fullmatch", "sub", "subn", "escape", "bit_length", "to_bytes", "from_bytes",
    "as_integer_ratio", "is_integer", "hex", "name", "stem", "suffix", "suffixes", "parent", "parents", "parts",
    "read_text", "read_bytes", "exists", "is_file", "is_dir", "is_symlink", "is_absolute", "iterdir", "glob",
    "rglob", "resolve", "stat", "lstat", "absolute", "cwd", "home", "joinpath", "with_suffix", "with_name",
    "with_stem", "relative_to", "is_relative_to", "as_posix", "as_uri", "expanduser", "samefile", "open",
    // JavaScript
    "log", "error", "info", "warn", "length", "map", "filter", "reduce", "reduceRight", "forEach", "findIndex",
    "findLast", "some", "every", "includes", "indexOf", "lastIndexOf", "slice", "concat", "flat", "flatMap",
    "at", "entries", "toString", "toFixed", "toPrecision", "toUpperCase", "toLowerCase", "trim", "trimStart",
    "trimEnd", "padStart", "padEnd", "charAt", "charCodeAt", "codePointAt", "substring", "substr", "repeat",
    "localeCompare", "normalize", "test", "then", "catch", "finally", "parse", "stringify", "toISOString",
    "toJSON", "getTime", "getFullYear", "getMonth", "getDate", "getDay", "getHours", "getMinutes", "getSeconds",
    "toLocaleString", "toLocaleDateString", "toLocaleTimeString", "toDateString", "valueOf", "push", "shift",
    "unshift", "splice", "size", "has", "set", "on", "once", "text", "json", "arrayBuffer", "digest",
    "createHash", "hasOwnProperty", "matchAll", "replaceAll", "search", "version", "setEncoding", "resume",
    // Ruby
    "each", "each_line", "each_with_index", "each_char", "each_pair", "each_with_object", "lines", "chars",
    "bytes", "to_s", "to_i", "to_f", "to_a", "to_h", "to_sym", "inspect", "upcase", "downcase", "chomp", "chop",
    "squeeze", "gsub", "tr", "scan", "select", "reject", "collect", "detect", "inject", "sort_by", "min_by",
    "max_by", "uniq", "first", "last", "take", "drop", "sum", "min", "max", "include?", "empty?", "nil?", "any?",
    "all?", "none?", "zero?", "fetch", "dig", "key?", "has_key?", "group_by", "tally", "flatten", "compact",
    "zip", "rotate", "sample", "freeze", "frozen?", "dup", "exist?", "file?", "directory?", "basename",
    "dirname", "extname", "expand_path", "realpath", "mtime", "gets", "pwd", "children", "generate",
    "pretty_generate", "safe_load", "load_file", "round", "floor", "ceil", "abs", "strip", "length", "nil",
    "start_with?", "end_with?", "to_json", "ord", "chr", "odd?", "even?", "succ", "pred", "times", "upto",
    "downto", "step", "each_slice", "each_cons", "filter_map", "sum", "minmax", "partition",
    // Lua
    "gmatch", "len", "rep", "byte", "char", "pack", "unpack", "lines",
    // properties of metadata and versions
    "__version__", "VERSION", "__file__", "__name__", "__path__", "__doc__", "get_version",
});

// The members of a module no table names: its version and where it lies.
constexpr auto kVersionMembers = std::to_array<std::string_view>({
    "__version__", "version", "VERSION", "__file__", "__name__", "__path__", "get_version", "__doc__",
    "version_info", "VERSION_INFO", "versions"});

constexpr Language kPython{CodeLanguage::python, "#", false, false, false, kPythonKeywords, kPythonBuiltins,
                           kPythonModules, kPythonOpenCalls};
constexpr Language kJavaScript{CodeLanguage::javascript, "//", true, true, false, kJsKeywords, kJsBuiltins,
                               kJsModules, kNoNames};
// With members_always_called set, a member without parentheses is judged as a call: $x->unlink is
// refused just like $x->unlink().
constexpr Language kPerl{CodeLanguage::perl, "#", false, true, true, kPerlKeywords, kPerlBuiltins, kNoModules,
                         kPerlOpenCalls};
constexpr Language kRuby{CodeLanguage::ruby, "#", false, true, true, kRubyKeywords, kRubyBuiltins, kRubyModules,
                         kRubyOpenCalls};
constexpr Language kPhp{CodeLanguage::php, "# //", true, false, false, kPhpKeywords, kPhpBuiltins, kNoModules,
                        kPhpOpenCalls};
constexpr Language kLua{CodeLanguage::lua, "--", false, false, false, kLuaKeywords, kLuaBuiltins, kLuaModules,
                        kLuaOpenCalls};
constexpr Language kR{CodeLanguage::r, "#", false, false, false, kRKeywords, kRBuiltins, kNoModules, kNoNames};

const Language& language_of(CodeLanguage id)
{
    switch (id) {
    case CodeLanguage::python:
        return kPython;
    case CodeLanguage::javascript:
        return kJavaScript;
    case CodeLanguage::perl:
        return kPerl;
    case CodeLanguage::ruby:
        return kRuby;
    case CodeLanguage::php:
        return kPhp;
    case CodeLanguage::lua:
        return kLua;
    case CodeLanguage::r:
        return kR;
    }
    return kPython;
}

bool listed(Names names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The set is built once, on the first call, and its views point at a constant table that lives for
// the whole run. Names repeated in that table, such as digest and lines, collapse into one entry.
bool is_read_only_method(std::string_view name)
{
    static const std::unordered_set<std::string_view> set(kReadOnlyMethods.begin(), kReadOnlyMethods.end());
    return set.contains(name);
}

// The pointer leads into a constant table, so it stays valid; null means that no row bears exactly
// this name.
const ModuleRow* find_module(const Language& language, std::string_view name)
{
    for (const ModuleRow& row : language.modules)
        if (row.name == name)
            return &row;
    return nullptr;
}

// True when the blank-separated list holds `member`.
bool member_listed(std::string_view members, std::string_view member)
{
    if (members == "*")
        return true;
    std::size_t pos = 0;
    // Entries are compared whole, so "stat" does not match inside "lstat". In "parse stringify"
    // the first entry is cut at 0 to 5 and the next starts at 6; it has no blank after it, so the
    // size of the list ends it.
    while (pos < members.size()) {
        std::size_t end = members.find(' ', pos);
        if (end == std::string_view::npos)
            end = members.size();
        if (members.substr(pos, end - pos) == member)
            return true;
        pos = end + 1;
    }
    return false;
}

// Bytes from 0x80 up count as letters, which keeps names written in UTF-8 in one token. The cast
// matters, since plain char may be signed and such bytes would then be negative.
bool is_name_start(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_name_char(char c)
{
    return is_name_start(c) || (c >= '0' && c <= '9');
}

// --- the lexer ------------------------------------------------------------------------------

class Lexer {
public:
    Lexer(const Language& language, std::vector<Token>& tokens)
        : language_(language)
        , tokens_(tokens)
    {
    }

    // Cuts `code` into tokens; the construct the reading cannot follow, or nothing.
    std::optional<std::string> lex(std::string_view code, int depth = 0)
    {
        if (depth > 8)
            return std::string("…");
        std::size_t i = 0;
        bool space = true;
        // Each turn moves i forward or sets refusal_, so the loop ends. refusal_ has to be tested
        // here because a refusal may leave i where it was, as Ruby's %x does.
        while (i < code.size() && !refusal_) {
            const char c = code[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                space = true;
                ++i;
                continue;
            }
            if (skip_comment(code, i))
                continue;
            const std::size_t before = tokens_.size();
            lex_one(code, i, depth);
            if (tokens_.size() > before)
                tokens_[before].space_before = space;
            space = false;
        }
        return refusal_;
    }

private:
    bool skip_comment(std::string_view code, std::size_t& i)
    {
        const std::string_view rest = code.substr(i);
        if (language_.block_comments && rest.starts_with("/*")) {
            const std::size_t end = code.find("*/", i + 2);
            i = end == std::string_view::npos ? code.size() : end + 2;
            return true;
        }
        std::size_t pos = 0;
        const std::string_view list = language_.line_comments;
        while (pos < list.size()) {
            std::size_t end = list.find(' ', pos);
            if (end == std::string_view::npos)
                end = list.size();
            const std::string_view marker = list.substr(pos, end - pos);
            pos = end + 1;
            if (!rest.starts_with(marker))
                continue;
            // Perl's $# and Ruby's "#{" are no comments; neither is "#" inside a word.
            if (marker == "#" && i > 0 && (code[i - 1] == '$' || is_name_char(code[i - 1])))
                continue;
            const std::size_t newline = code.find('\n', i);
            i = newline == std::string_view::npos ? code.size() : newline;
            return true;
        }
        return false;
    }

    void push(Token::Kind kind, std::string_view text)
    {
        tokens_.push_back({kind, text, false});
    }

    // Tells whether a slash or percent sign that comes next is an operator. After a value, as in
    // "a / b" or ") / 2", it is; after a keyword or a builtin, as in "return /x/", a literal
    // begins. With no token yet there is no value either, so a literal is read.
    bool last_is_value() const
    {
        if (tokens_.empty())
            return false;
        const Token& last = tokens_.back();
        switch (last.kind) {
        case Token::Kind::string:
        case Token::Kind::number:
        case Token::Kind::variable:
            return true;
        case Token::Kind::name:
            // A keyword or a function that takes a pattern stands before a value.
            return !listed(language_.keywords, last.text) && !listed(language_.builtins, last.text);
        case Token::Kind::punct:
            return last.text == ")" || last.text == "]" || last.text == "}";
        }
        return false;
    }

    // The end of a quoted text that opened at `open` (the quote itself), honouring
    // backslashes; the size of the code when it never closes.
    static std::size_t quote_end(std::string_view code, std::size_t open, char close)
    {
        // A backslash takes the next character with it. For 'a\'b' with its first quote at 0, j
        // goes 1, 2, 4, 5 and stops at the closing quote. A backslash at the very end would carry
        // j past the code, which is why the result is capped.
        std::size_t j = open + 1;
        while (j < code.size() && code[j] != close)
            j += code[j] == '\\' ? 2 : 1;
        return std::min(j, code.size());
    }

    // Bracket delimiters nest; others close at the same character.
    static char closing_of(char open)
    {
        switch (open) {
        case '(':
            return ')';
        case '[':
            return ']';
        case '{':
            return '}';
        case '<':
            return '>';
        default:
            return open;
        }
    }

    // Finds the closing delimiter and counts nested pairs of the same kind: from 0 in {a{b}c} the
    // depth goes 1, 2, 1, 0 and the result is 6. A delimiter that closes with itself cannot nest
    // and goes to quote_end. An unclosed text gives the size of the code.
    static std::size_t delimited_end(std::string_view code, std::size_t open)
    {
        const char first = code[open];
        const char close = closing_of(first);
        if (close == first)
            return quote_end(code, open, close);
        int depth = 0;
        for (std::size_t j = open; j < code.size(); ++j) {
            if (code[j] == '\\') {
                ++j;
                continue;
            }
            if (code[j] == first)
                ++depth;
            else if (code[j] == close && --depth == 0)
                return j;
        }
        return code.size();
    }

    // The code pieces of a string that runs them: "#{…}" (Ruby), "${…}" (JavaScript
    // templates), "{…}" (Python f-strings), "{$…}" (PHP), "@{…}" and "${…}" (Perl).
    void lex_interpolations(std::string_view body, std::string_view opener, int depth)
    {
        std::size_t pos = 0;
        while (!refusal_ && (pos = body.find(opener, pos)) != std::string_view::npos) {
            if (opener == "{" && pos + 1 < body.size() && body[pos + 1] == '{') {
                pos += 2;  // "{{" is a literal brace
                continue;
            }
            // The opener's brace may be its first or its second character. With the opener "${" in
            // a${x}b, pos is 1, brace is 2 and close is 4, so inside is x and the search goes on
            // at 5.
            const std::size_t brace = pos + opener.find('{');
            const std::size_t close = delimited_end(body, brace);
            const std::string_view inside = body.substr(brace + 1, std::min(close, body.size()) - brace - 1);
            // "${name}" in Perl is a plain variable.
            const bool plain = language_.id == CodeLanguage::perl
                && std::all_of(inside.begin(), inside.end(), [](char c) { return is_name_char(c); });
            if (!plain) {
                // The added parentheses keep the piece apart from its neighbours: f"{a}{b}"
                // becomes a string and then ( a ) ( b ), so no name can join a chain across the
                // edge. A member after the text, as in f"{a}".upper(), then follows a ")" and is
                // judged as that of a value.
                push(Token::Kind::punct, "(");
                lex(inside, depth + 1);
                push(Token::Kind::punct, ")");
            }
            pos = close == body.size() ? body.size() : close + 1;
        }
    }

    // Stores the whole quoted text as one string token first and then lexes the code pieces inside
    // it, so their tokens follow the string in the list. i is moved past the closing quote before
    // that, or to the end of the code when the quote is missing.
    void lex_string(std::string_view code, std::size_t& i, int depth, bool formatted)
    {
        const char quote = code[i];
        const std::size_t end = quote_end(code, i, quote);
        const std::string_view body = code.substr(i + 1, end - i - 1);
        push(Token::Kind::string, body);
        i = std::min(end + 1, code.size());
        if (quote == '`') {
            switch (language_.id) {
            case CodeLanguage::javascript:
                lex_interpolations(body, "${", depth);
                return;
            case CodeLanguage::perl:
            case CodeLanguage::ruby:
            case CodeLanguage::php:
                refusal_ = "`…`";  // backquotes run a shell command
                return;
            case CodeLanguage::python:
            case CodeLanguage::lua:
            case CodeLanguage::r:
                return;
            }
        }
        // True for Python's f-strings, which may stand in single quotes as well, so this comes
        // before the test of the quote below.
        if (formatted)
            lex_interpolations(body, "{", depth);
        if (quote != '"')
            return;
        switch (language_.id) {
        case CodeLanguage::ruby:
            lex_interpolations(body, "#{", depth);
            break;
        case CodeLanguage::php:
            lex_interpolations(body, "{$", depth);
            break;
        case CodeLanguage::perl:
            // The form "@{[ f() ]}" runs f inside a text, so what stands in the braces is lexed as
            // code.
            lex_interpolations(body, "@{", depth);
            lex_interpolations(body, "${", depth);
            break;
        default:
            break;
        }
    }

    // Perl's quote-like operators: q qq qw m qr s tr y with any delimiter.
    bool lex_perl_quote(std::string_view code, std::size_t& i, std::string_view word)
    {
        constexpr auto quotes = std::to_array<std::string_view>({"q", "qq", "qw", "m", "qr", "s", "tr", "y"});
        if (!listed(quotes, word))
            return false;
        // On false i has not moved, and the word goes on in lex_one as a plain name.
        std::size_t j = i;
        while (j < code.size() && (code[j] == ' ' || code[j] == '\t'))
            ++j;
        if (j >= code.size())
            return false;
        const char open = code[j];
        // These characters after the word mean that it is an ordinary name, as in "y = 1", "s =>
        // 2" or a call's last argument. A # is a delimiter when it touches the word, as in q#a#,
        // while after a blank Perl starts a comment there.
        if (is_name_char(open) || open == '=' || open == ',' || open == ';' || open == ')' || open == ' '
            || (open == '>' && j + 1 < code.size()) || (j > i && open == '#'))
            return false;
        std::size_t end = delimited_end(code, j);
        std::string_view body = code.substr(j + 1, std::min(end, code.size()) - j - 1);
            if ((word == "s" || word == "tr" || word == "y") && end < code.size()) {
            // A second part: right after a plain delimiter, or in brackets of its own.
            if (closing_of(open) != open) {
                // s{a}{b} has brackets for each part: with s at 0 the first part ends at 3, the
                // second opens at 4 and ends at 6. If the second part is missing, the quote runs
                // to the end of the code.
                std::size_t second = end + 1;
                while (second < code.size() && (code[second] == ' ' || code[second] == '\t'))
                    ++second;
                end = second < code.size() ? delimited_end(code, second) : code.size();
            } else {
                // In s/a/b/g the middle slash, at 3, both ends the first part and opens the
                // second, which ends at 5; the flags start at 6.
                end = quote_end(code, end, open);
            }
        }
        std::size_t flags = std::min(end + 1, code.size());
        std::size_t flags_end = flags;
        // Flags are swallowed with the quote, or the g of s/a/b/g would become a name of its own
        // that the judge refuses.
        while (flags_end < code.size() && is_name_char(code[flags_end]))
            ++flags_end;
        const std::string_view flag_text = code.substr(flags, flags_end - flags);
        if (word == "s" && flag_text.find('e') != std::string_view::npos)
            refusal_ = "s///e";  // the replacement is run as code
        // Perl patterns may carry code blocks that run during the match. The test does not look at
        // the word, so a q or qw text holding the same characters is refused as well.
        if (body.find("(?{") != std::string_view::npos || body.find("(??{") != std::string_view::npos)
            refusal_ = "(?{…})";
        push(Token::Kind::string, body);
        i = flags_end;
        return true;
    }

    void lex_regex(std::string_view code, std::size_t& i)
    {
        const std::size_t end = quote_end(code, i, '/');
        const std::string_view body = code.substr(i + 1, end - i - 1);
        // A code block inside a pattern, and in Ruby an interpolation, is refused rather than
        // lexed, so the body can stay a single string token.
        if (body.find("(?{") != std::string_view::npos || body.find("(??{") != std::string_view::npos
            || (language_.id == CodeLanguage::ruby && body.find("#{") != std::string_view::npos))
            refusal_ = "(?{…})";
        push(Token::Kind::string, body);
        i = std::min(end + 1, code.size());
        while (i < code.size() && is_name_char(code[i]))
            ++i;  // flags
    }

    // Reads one token at i, or a string with its interpolated pieces. The order of the branches
    // counts: quotes, names and literals are tried first, since whatever is left falls into the
    // operator list at the end, and a slash or percent sign taken there would leave the rest of
    // its literal to be read as code.
    void lex_one(std::string_view code, std::size_t& i, int depth)
    {
        const char c = code[i];
        const CodeLanguage id = language_.id;
        if (c == '\'' || c == '"' || c == '`') {
            lex_string(code, i, depth, false);
            return;
        }
        if (c >= '0' && c <= '9') {
            const std::size_t start = i;
            // Letters and dots belong to the number, so 0x1F and 1.5e3 are one token each. A dot
            // before another dot does not: 1..5 gives 1, then the range sign, then 5.
            while (i < code.size() && (is_name_char(code[i]) || code[i] == '.')
                   && !(code[i] == '.' && i + 1 < code.size() && code[i + 1] == '.'))
                ++i;
            push(Token::Kind::number, code.substr(start, i - start));
            return;
        }
        // Variables: Perl's $x @x %x $#x $_ $1 $/ …, PHP's $x, Ruby's $x @x.
        if ((c == '$' && (id == CodeLanguage::perl || id == CodeLanguage::php || id == CodeLanguage::ruby))
            || (c == '@' && (id == CodeLanguage::perl || id == CodeLanguage::ruby))
            || (c == '%' && id == CodeLanguage::perl && !last_is_value())) {
            // After the sign comes an optional # for Perl's last index, as in $#x, or a second @
            // for Ruby's class variables, as in @@x.
            std::size_t j = i + 1;
            if (j < code.size() && code[j] == '#')
                ++j;
            if (j < code.size() && code[j] == '@' && c == '@')
                ++j;
            const std::size_t name_start = j;
            while (j < code.size() && (is_name_char(code[j]) || (code[j] == ':' && j + 1 < code.size() && code[j + 1] == ':')))
                j += code[j] == ':' ? 2 : 1;
            // Names such as $/ and $! are one punctuation character long. A brace or a blank is
            // left alone, so ${ gives a variable token of just $ and then the brace.
            if (j == name_start && j < code.size() && c == '$' && code[j] != '{' && code[j] != ' ')
                ++j;  // a punctuation variable
            if (j == name_start && c != '$') {
                push(Token::Kind::punct, code.substr(i, 1));
                ++i;
                return;
            }
            push(Token::Kind::variable, code.substr(i, j - i));
            i = j;
            return;
        }
        if (is_name_start(c) || (c == '.' && id == CodeLanguage::r && i + 1 < code.size() && is_name_start(code[i + 1]))) {
            // In R a dot belongs to the name, so Sys.time is one token. In Python, JavaScript,
            // Ruby and Lua the dot stays outside and serves the judge as a separator.
            const std::size_t start = i;
            while (i < code.size() && (is_name_char(code[i]) || (id == CodeLanguage::r && code[i] == '.')))
                ++i;
            // Ruby method names may end in ? or !, as in empty?. The check for = keeps a!=b apart:
            // there the name is a and != is an operator.
            if (id == CodeLanguage::ruby && i < code.size() && (code[i] == '?' || code[i] == '!')
                && !(i + 1 < code.size() && code[i + 1] == '='))
                ++i;
            const std::string_view word = code.substr(start, i - start);
            // Python's string prefixes: r"…", b'…', f"…", rb"…".
            if (id == CodeLanguage::python && word.size() <= 2 && i < code.size() && (code[i] == '\'' || code[i] == '"')
                && std::all_of(word.begin(), word.end(), [](char ch) {
                       return std::string_view("rRbBuUfF").find(ch) != std::string_view::npos;
                   })) {
                // With an f in the prefix, as in f"{a}", the braces hold code and are lexed. The
                // prefix itself leaves no token behind.
                const bool formatted = word.find_first_of("fF") != std::string_view::npos;
                lex_string(code, i, depth, formatted);
                return;
            }
            if (id == CodeLanguage::perl && lex_perl_quote(code, i, word))
                return;
            push(Token::Kind::name, word);
            return;
        }
        // Ruby's %-literals: %x runs a command; %w %i %q %Q are texts.
        if (c == '%' && id == CodeLanguage::ruby && i + 2 < code.size() && !last_is_value()) {
            // In %w[a b] the kind is at 1, the bracket at 2 and the end at 6, so the string is "a
            // b" and reading goes on at 7. After a value, % is the remainder operator and does not
            // get here.
            const char kind = code[i + 1];
            const char open = code[i + 2];
            if (std::string_view("xwiqQWI").find(kind) != std::string_view::npos && !is_name_char(open) && open != ' ') {
                if (kind == 'x') {
                    refusal_ = "%x";
                    return;
                }
                const std::size_t end = delimited_end(code, i + 2);
                push(Token::Kind::string, code.substr(i + 3, std::min(end, code.size()) - i - 3));
                i = std::min(end + 1, code.size());
                return;
            }
        }
        // Ruby symbols (:name) are texts.
        if (c == ':' && id == CodeLanguage::ruby && i + 1 < code.size() && is_name_start(code[i + 1])
            && (i == 0 || (!is_name_char(code[i - 1]) && code[i - 1] != ':'))) {
            // Reached when no word character or colon stands before, so the colon in a:b stays
            // punctuation.
            std::size_t j = i + 1;
            while (j < code.size() && is_name_char(code[j]))
                ++j;
            push(Token::Kind::string, code.substr(i + 1, j - i - 1));
            i = j;
            return;
        }
        // last_is_value separates a pattern from a division; without it "a / b / c" would swallow
        // b as a pattern.
        if (c == '/' && language_.regex_literals && !last_is_value()) {
            lex_regex(code, i);
            return;
        }
        // The two-character operators must be taken whole. Cut in two, "a == b" would show the
        // judge a "=", which counts as an assignment and makes a one of the code's own names. In
        // "a === b" the tokens are "==" and "="; the walk back from that "=" meets "==" at once
        // and defines nothing.
        constexpr auto pairs = std::to_array<std::string_view>(
            {"->", "::", "=>", "==", "!=", "<=", ">=", "<-", ":=", "?.", "**", "&&", "||", "=~", "!~", "..", "+=",
             "-=", "*=", "/=", "|=", "&=", "<<", ">>"});
        for (std::string_view pair : pairs) {
            if (code.substr(i).starts_with(pair)) {
                push(Token::Kind::punct, pair);
                i += pair.size();
                return;
            }
        }
        push(Token::Kind::punct, code.substr(i, 1));
        ++i;
    }

    const Language& language_;
    std::vector<Token>& tokens_;
    // Set when a construct cannot be followed. The loops of lex and lex_interpolations stop on it,
    // and lex hands it to the caller.
    std::optional<std::string> refusal_;
};

// --- the judge ------------------------------------------------------------------------------

bool is_punct(const Token& token, std::string_view text)
{
    return token.kind == Token::Kind::punct && token.text == text;
}

// Knows the signs that tie a member to what stands before it. The set differs by language because
// the signs do: a plain dot joins strings in PHP and Perl, while a colon calls a method in Lua.
bool is_separator(const Token& token, const Language& language)
{
    if (token.kind != Token::Kind::punct)
        return false;
    const std::string_view t = token.text;
    switch (language.id) {
    case CodeLanguage::perl:
    case CodeLanguage::php:
        return t == "->" || t == "::";
    case CodeLanguage::ruby:
        return t == "." || t == "::" || t == "&.";
    case CodeLanguage::javascript:
        return t == "." || t == "?.";
    case CodeLanguage::lua:
        return t == "." || t == ":";
    case CodeLanguage::r:
        return t == "$" || t == "::" || t == "@";
    case CodeLanguage::python:
        return t == ".";
    }
    return false;
}

// Looks up the uses of names in the token list and returns the first construct it refuses. Three
// tables filled before the judging steer it: skip_ marks tokens already accounted for, locals_
// holds names the code defines, and aliases_ maps imported names to their modules. An instance is
// made for one token list, whose size fixes the size of skip_.
class Judge {
public:
    Judge(const Language& language, const std::vector<Token>& tokens)
        : language_(language)
        , tokens_(tokens)
        , skip_(tokens.size(), false)
    {
    }

    // The order is fixed: collecting definitions needs the bracket table to find the end of a
    // parameter list, and judging needs the collected names, since a function may be used above
    // the line that defines it.
    std::optional<std::string> run()
    {
        match_brackets();
        collect_definitions();
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            // Names being defined and chain members already judged are passed over, so
            // judge_members may run ahead of this loop.
            if (skip_[i])
                continue;
            const Token& token = tokens_[i];
            // A name after a separator is a member, not the head of a chain; judge_members covers
            // it from the chain's start.
            if (token.kind == Token::Kind::name && !(i > 0 && is_separator(tokens_[i - 1], language_))) {
                if (auto refusal = judge_chain(i))
                    return refusal;
            } else if (is_separator(token, language_) && i > 0 && i + 1 < tokens_.size()
                       && tokens_[i + 1].kind == Token::Kind::name && tokens_[i - 1].kind != Token::Kind::name) {
                // A member of a value: a call's result, a literal, a variable, an element.
                if (auto refusal = judge_members(i, {}, Receiver::value))
                    return refusal;
            }
        }
        return std::nullopt;
    }

private:
    // What the first member of a chain is taken from, which decides its test: a value's called
    // members must be on the general method list, a module's must be in its row, an unknown module
    // may show its version members, and data lets its members pass.
    enum class Receiver { value, module, unknown_module, data };

    const Token* at(std::size_t i) const { return i < tokens_.size() ? &tokens_[i] : nullptr; }

    bool called_at(std::size_t after) const
    {
        const Token* next = at(after);
        return next != nullptr && is_punct(*next, "(");
    }

    // The index of the bracket that closes the one at `open`, or the end; from a table made
    // once, so that many calls cost no more than one pass.
    std::size_t close_of(std::size_t open) const
    {
        return open < closing_.size() ? closing_[open] : tokens_.size();
    }

    void match_brackets()
    {
        // All three kinds of brackets share one stack, and a closer with no opener is ignored. For
        // f(a[0]) the tokens run from 0 to 6, and the table maps 3 to 5 and 1 to 6. Entries left
        // at the token count mean "not closed".
        closing_.assign(tokens_.size(), tokens_.size());
        std::vector<std::size_t> open;
        for (std::size_t j = 0; j < tokens_.size(); ++j) {
            if (tokens_[j].kind != Token::Kind::punct)
                continue;
            const std::string_view t = tokens_[j].text;
            if (t == "(" || t == "[" || t == "{") {
                open.push_back(j);
            } else if ((t == ")" || t == "]" || t == "}") && !open.empty()) {
                closing_[open.back()] = j;
                open.pop_back();
            }
        }
    }

    void define(std::string_view name) { locals_.insert(name); }

    // Goes over the tokens once, from left to right, and fills locals_, aliases_ and skip_;
    // nothing is refused here. A later step may overrule an earlier one: in const fs =
    // require("fs") the word const first makes fs a local name, and the "=" after it then turns fs
    // into an alias.
    void collect_definitions()
    {
        const CodeLanguage id = language_.id;
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            const Token& token = tokens_[i];
            if (token.kind == Token::Kind::punct) {
                const std::string_view t = token.text;
                if (t == "=" || t == "<-" || t == ":=") {
                    // The names before it, back to the start of the statement: a, b = …,
                    // const {x, y} = …; aliases of a module for a single name.
                    std::size_t j = i;
                    std::vector<std::string_view> names;
                    // Bounded, so that a long run of names and "=" stays linear.
                    while (j > 0 && i - j < kMaxWalk) {
                        const Token& prev = tokens_[j - 1];
                        // In "const {x, y} = …" the walk passes }, y, the comma, x and {, and ends
                        // at const, because a keyword is neither a name to define nor one of these
                        // signs. x and y are then defined.
                        if (prev.kind == Token::Kind::name && !listed(language_.keywords, prev.text)) {
                            if (j >= 2 && is_separator(tokens_[j - 2], language_))
                                break;  // obj.attr = …: no definition
                            names.push_back(prev.text);
                            skip_[j - 1] = true;  // the name being defined is no use of it
                        } else if (!(prev.kind == Token::Kind::punct
                                     && (prev.text == "," || prev.text == "{" || prev.text == "}"
                                         || prev.text == "[" || prev.text == "]"))) {
                            // A parenthesis ends it: f(a, mode="w") names a keyword argument.
                            break;
                        }
                        --j;
                    }
                    for (std::string_view name : names)
                        define(name);
                    note_require_alias(i, names);
                } else if (t == "=>" && id == CodeLanguage::javascript && i > 0) {
                    // A single parameter stands bare, as in "x => x + 1"; a list is read back from
                    // its closing parenthesis, as in "(a, b) => a".
                    if (tokens_[i - 1].kind == Token::Kind::name)
                        define(tokens_[i - 1].text);
                    else if (is_punct(tokens_[i - 1], ")"))
                        define_back_to_open(i - 1);
                } else if (t == "|" && id == CodeLanguage::ruby && i > 0
                           && (is_punct(tokens_[i - 1], "{") || (tokens_[i - 1].kind == Token::Kind::name && tokens_[i - 1].text == "do"))) {
                    // The brace or do before the bar marks block parameters, as in { |a, b| … }. A
                    // bar with something else before it is an operator and defines nothing.
                    for (std::size_t j = i + 1; j < tokens_.size() && j - i <= kMaxWalk && !is_punct(tokens_[j], "|"); ++j)
                        if (tokens_[j].kind == Token::Kind::name)
                            define(tokens_[j].text);
                }
                continue;
            }
            if (token.kind != Token::Kind::name || skip_[i])
                continue;
            const std::string_view word = token.text;
            // "for k, v in d" defines k and v and stops at in; as takes one name, such as h in
            // "with open(f) as h". In "for (const x of xs)" the walk from for ends at const, which
            // then has a turn of its own.
            if (word == "for" || word == "lambda" || word == "local" || word == "let" || word == "const"
                || word == "var" || word == "as" || word == "foreach") {
                for (std::size_t j = i + 1; j < tokens_.size() && j - i <= kMaxWalk; ++j) {
                    const Token& next = tokens_[j];
                    if (next.kind == Token::Kind::name) {
                        // A keyword ends the names ("in", "of", or the next statement).
                        if (listed(language_.keywords, next.text))
                            break;
                        define(next.text);
                        if (word == "as")
                            break;
                        continue;
                    }
                    if (next.kind == Token::Kind::punct
                        && (next.text == "," || next.text == "(" || next.text == "{" || next.text == "["
                            || next.text == "}" || next.text == "]" || next.text == ")"))
                        continue;
                    break;
                }
            } else if (word == "def" || word == "function" || word == "sub" || word == "fn") {
                std::size_t j = i + 1;
                // The name is optional, since "function (a)" has none. For "function add(a, b)"
                // this branch defines add, a and b.
                if (j < tokens_.size() && tokens_[j].kind == Token::Kind::name)
                    define(tokens_[j++].text);
                if (j < tokens_.size() && is_punct(tokens_[j], "(")) {
                    const std::size_t close = close_of(j);
                    for (std::size_t k = j + 1; k < close && k - j <= kMaxWalk; ++k)
                        if (tokens_[k].kind == Token::Kind::name)
                            define(tokens_[k].text);
                }
            } else if (word == "import" && id == CodeLanguage::python) {
                read_python_import(i);
            } else if ((word == "library" || word == "require" || word == "requireNamespace") && id == CodeLanguage::r
                       && i + 2 < tokens_.size() && is_punct(tokens_[i + 1], "(")) {
                // Left unmarked, the package name in library(stats) would be judged as an unknown
                // name and refused.
                skip_[i + 2] = true;  // library(name) names a package, unquoted
            } else if ((word == "use" || word == "no") && id == CodeLanguage::perl) {
                // use Module::Name LIST: the module's name is no call.
                for (std::size_t j = i + 1; j < tokens_.size() && j - i <= kMaxWalk && !is_punct(tokens_[j], ";"); ++j)
                    if (tokens_[j].kind == Token::Kind::name || is_punct(tokens_[j], "::"))
                        skip_[j] = true;
            }
        }
    }

    // Called with the closing parenthesis of an arrow function's parameters. It walks left,
    // defines the names it meets and stops where the depth returns to 0: for (a, b) it meets b and
    // then a. kMaxWalk bounds the walk.
    void define_back_to_open(std::size_t close)
    {
        int depth = 0;
        for (std::size_t j = close + 1; j-- > 0 && close - j < kMaxWalk;) {
            const Token& token = tokens_[j];
            if (is_punct(token, ")"))
                ++depth;
            else if (is_punct(token, "(") && --depth == 0)
                return;
            else if (token.kind == Token::Kind::name)
                define(token.text);
        }
    }

    // import a.b [as c], d  /  from a.b import c [as d], e
    void read_python_import(std::size_t at_import)
    {
        std::string from;
        if (at_import >= 2 && tokens_[at_import - 2].kind == Token::Kind::name) {
            // Walk back over "from x.y".
            std::size_t j = at_import;
            // The parts are met from right to left, so "from a.b import c" collects b and then a,
            // and the loop below joins them in reverse into "a.b".
            std::vector<std::string_view> parts;
            while (j > 0 && at_import - j < kMaxWalk
                   && (tokens_[j - 1].kind == Token::Kind::name || is_punct(tokens_[j - 1], "."))) {
                --j;
                if (tokens_[j].kind == Token::Kind::name) {
                    if (tokens_[j].text == "from")
                        break;
                    parts.push_back(tokens_[j].text);
                }
            }
            if (j < at_import && tokens_[j].text == "from") {
                for (std::size_t k = parts.size(); k-- > 0;) {
                    if (!from.empty())
                        from += '.';
                    from += parts[k];
                }
                for (std::size_t k = j; k < at_import; ++k)
                    skip_[k] = true;
            }
        }
        skip_[at_import] = true;
        std::size_t j = at_import + 1;
        while (j < tokens_.size()) {
            if (is_punct(tokens_[j], "(") || is_punct(tokens_[j], ")") || is_punct(tokens_[j], ",")) {
                skip_[j] = true;
                ++j;
                continue;
            }
            if (is_punct(tokens_[j], "*")) {
                skip_[j++] = true;
                continue;
            }
            if (tokens_[j].kind != Token::Kind::name)
                break;
            // dotted is the full path and first its leading name. Both are needed, because "import
            // a.b" binds a, while "import a.b as c" binds c to a.b.
            std::string dotted(tokens_[j].text);
            std::string_view first = tokens_[j].text;
            skip_[j++] = true;
            while (j + 1 < tokens_.size() && is_punct(tokens_[j], ".") && tokens_[j + 1].kind == Token::Kind::name) {
                dotted += '.';
                dotted += tokens_[j + 1].text;
                skip_[j] = skip_[j + 1] = true;
                j += 2;
            }
            std::string_view alias = first;
            bool aliased = false;
            if (j + 1 < tokens_.size() && tokens_[j].kind == Token::Kind::name && tokens_[j].text == "as"
                && tokens_[j + 1].kind == Token::Kind::name) {
                alias = tokens_[j + 1].text;
                aliased = true;
                skip_[j] = skip_[j + 1] = true;
                j += 2;
            }
            // What is stored, by example: "import numpy as np" maps np to "numpy", "import
            // os.path" maps os to "os", and "from os import path as p" maps p to "os.path".
            if (!from.empty())
                aliases_[alias] = from + "." + dotted;  // a member of a module
            else
                aliases_[alias] = aliased ? dotted : std::string(first);
            // judge_chain looks in locals_ first, so a definition met earlier would otherwise hide
            // the import.
            locals_.erase(alias);
        }
    }

    // const fs = require('fs'); const {readFileSync} = require('fs'); local j = require("x")
    void note_require_alias(std::size_t equals, const std::vector<std::string_view>& names)
    {
        if (names.empty())
            return;
        // The four tokens after the sign must be require, a parenthesis, a literal text and a
        // parenthesis; otherwise the names stay plain locals.
        const Token* word = at(equals + 1);
        const Token* open = at(equals + 2);
        const Token* module = at(equals + 3);
        const Token* close = at(equals + 4);
        if (word == nullptr || open == nullptr || module == nullptr || close == nullptr
            || word->kind != Token::Kind::name || word->text != "require" || !is_punct(*open, "(")
            || module->kind != Token::Kind::string || !is_punct(*close, ")"))
            return;
        // A closing brace before the sign means that members are picked out of the module. const
        // fs = require("fs") stores "fs" and the mark 0x1F with nothing after it; const {statSync}
        // = require("fs") stores "fs", the mark and "statSync".
        const bool destructured = equals > 0 && is_punct(tokens_[equals - 1], "}");
        for (std::string_view name : names) {
            // The caller has just defined the name as a local; if it stayed in locals_,
            // judge_chain would treat it as a value and not ask the module's row.
            locals_.erase(name);
            aliases_[name] = destructured ? std::string(module->text) + "\x1f" + std::string(name)
                                          : std::string(module->text) + "\x1f";
        }
    }

    // A module named by require("…"): its table row, data (a .json file, a script of the
    // project), or a package whose members only tell its version.
    Receiver required_module(std::string_view name, const ModuleRow*& row) const
    {
        // The table comes first, so a row wins over what the form of the name suggests. row is
        // null unless the result is Receiver::module, and judge_chain relies on that pairing when
        // it reads row->members.
        row = find_module(language_, name);
        if (row != nullptr)
            return Receiver::module;
        if (name.starts_with("./") || name.starts_with("../") || name.starts_with("/") || name.ends_with(".json"))
            return Receiver::data;
        return Receiver::unknown_module;
    }

    std::optional<std::string> refuse(std::string_view construct) const { return std::string(construct); }

    // The members after tokens_[separator - 1], the first at `separator`.
    std::optional<std::string> judge_members(std::size_t separator, std::string_view module_name, Receiver receiver,
                                             const ModuleRow* row = nullptr)
    {
        // The run of members is taken at once and marked, so run does not judge its parts again. A
        // call's parenthesis ends the run, and members after it are judged as those of a value.
        std::vector<std::size_t> members;
        std::size_t j = separator;
        while (j + 1 < tokens_.size() && is_separator(tokens_[j], language_) && tokens_[j + 1].kind == Token::Kind::name) {
            members.push_back(j + 1);
            skip_[j] = skip_[j + 1] = true;
            j += 2;
        }
        // How many leading members the receiver itself accounts for; the rest are judged below as
        // methods of a value.
        std::size_t first_free = 0;
        if (receiver == Receiver::module && row != nullptr) {
            // The longest dotted run of members the module's row lists.
            std::string dotted;
            // For sys.stdout.write both "stdout" and "stdout.write" are listed, so first_free ends
            // at 2. For sys.version.split() it ends at 1, and split goes to the method list. For
            // os.remove nothing matches, and the chain is refused. The loop goes on after a miss,
            // because fs lists "promises.readFile" but not "promises".
            for (std::size_t k = 0; k < members.size(); ++k) {
                if (!dotted.empty())
                    dotted += '.';
                dotted += tokens_[members[k]].text;
                if (member_listed(row->members, dotted))
                    first_free = k + 1;
            }
            if (first_free == 0 && !members.empty())
                return refuse(std::string(module_name) + "." + std::string(tokens_[members[0]].text));
            if (first_free > 0)
                if (auto refusal = check_open_call(module_name, tokens_[members[0]].text, members[first_free - 1]))
                    return refusal;
        } else if (receiver == Receiver::unknown_module) {
            if (!members.empty()) {
                // For an imported module without a row, __version__.split(".") passes: the version
                // member is accepted here and split is judged below.
                if (!listed(kVersionMembers, tokens_[members[0]].text))
                    return refuse(std::string(module_name) + "." + std::string(tokens_[members[0]].text));
                first_free = 1;
            }
        } else if (receiver == Receiver::data) {
            first_free = members.size();
        }
        for (std::size_t k = first_free; k < members.size(); ++k) {
            const std::size_t index = members[k];
            const std::string_view name = tokens_[index].text;
            // A member that is not called counts as reading a property and passes; in Ruby and
            // Perl naming it already calls it.
            const bool called = called_at(index + 1) || language_.members_always_called;
            if (!called)
                continue;
            if (!is_read_only_method(name))
                return refuse(name);
            // On a value, as in Path("f").open("r"), the path is already in the receiver, so the
            // mode is argument 0 rather than 1.
            if (name == "open")
                if (auto refusal = check_mode_arguments(index + 1, 0))
                    return refusal;
        }
        return std::nullopt;
    }

    // module.member(…) that opens a file.
    std::optional<std::string> check_open_call(std::string_view module_name, std::string_view member, std::size_t at_member)
    {
        const std::string full = std::string(module_name) + "." + std::string(member);
        if (!listed(language_.open_calls, full))
            return std::nullopt;
        // Without a call the function itself is being handed on, and the mode it will get cannot
        // be read.
        if (!called_at(at_member + 1))
            return refuse(full);
        return check_mode_arguments(at_member + 1, 1);
    }

    // The arguments of a call whose parenthesis is at `open`, split at top-level commas.
    std::vector<std::pair<std::size_t, std::size_t>> arguments_of(std::size_t open) const
    {
        // Each pair is a half-open range of token indexes. ("f", g(1, 2), "r") gives three, since
        // the comma inside g is at depth 1. Empty parentheses give none, and a trailing comma adds
        // none.
        std::vector<std::pair<std::size_t, std::size_t>> out;
        const std::size_t close = std::min(close_of(open), open + kMaxArguments);
        std::size_t start = open + 1;
        int depth = 0;
        for (std::size_t j = open + 1; j < close; ++j) {
            if (tokens_[j].kind != Token::Kind::punct)
                continue;
            const std::string_view t = tokens_[j].text;
            if (t == "(" || t == "[" || t == "{")
                ++depth;
            else if (t == ")" || t == "]" || t == "}")
                --depth;
            else if (t == "," && depth == 0) {
                out.emplace_back(start, j);
                start = j + 1;
            }
        }
        if (start < close)
            out.emplace_back(start, close);
        return out;
    }

    // "r", "rb" and "rt" pass, and so does "r:utf-8", of which "r" is kept. "w", "a", "x" and "r+"
    // hold a character outside the set. An empty text is refused too, as it names no mode.
    static bool reading_mode(std::string_view mode)
    {
        const std::size_t colon = mode.find(':');  // Ruby's "r:utf-8"
        const std::string_view letters = mode.substr(0, colon);
        return !letters.empty() && letters.find_first_not_of("rbtU") == std::string_view::npos;
    }

    // The mode argument at position `mode_index` (or a `mode=` keyword) must be a literal
    // reading mode; no other argument may be a keyword expansion.
    std::optional<std::string> check_mode_arguments(std::size_t open, std::size_t mode_index)
    {
        if (open >= tokens_.size() || !is_punct(tokens_[open], "("))
            return std::nullopt;
        // Arguments too long to read are not read: the call asks.
        if (close_of(open) - open >= kMaxArguments)
            return refuse("open");
        // A call without a mode argument passes this loop, since open reads by default in Python,
        // Ruby and Lua.
        const auto arguments = arguments_of(open);
        for (std::size_t k = 0; k < arguments.size(); ++k) {
            const auto [start, end] = arguments[k];
            if (start >= end)
                continue;
            const Token& first = tokens_[start];
            // mode='w' / mode: 'w'
            if (first.kind == Token::Kind::name && start + 1 < end
                && (is_punct(tokens_[start + 1], "=") || is_punct(tokens_[start + 1], ":"))) {
                // In open("f", encoding="utf-8") a keyword stands at position 1, so it is passed
                // over and not taken for the mode.
                if (first.text != "mode")
                    continue;
                // Three tokens are expected, the name, the sign and one literal: mode="r" passes,
                // while mode=m and mode="r" + x cannot be read and are refused.
                if (end - start != 3 || tokens_[start + 2].kind != Token::Kind::string
                    || !reading_mode(tokens_[start + 2].text))
                    return refuse("open");
                continue;
            }
            // An expanded list or dictionary could bring a mode that does not show in the code.
            if (is_punct(first, "*") || is_punct(first, "**"))
                return refuse("open");
            if (k == 0 && first.kind == Token::Kind::string && first.text.starts_with("|"))
                return refuse("open");  // Ruby's open("|cmd") runs a command
            if (k == 0 && first.kind == Token::Kind::string && first.text.find("://") != std::string_view::npos)
                return refuse("open");
            if (k != mode_index)
                continue;
            // The mode must be a lone literal. An f-string with a piece in braces fails here too,
            // because the piece adds tokens after the string.
            if (end - start != 1 || first.kind != Token::Kind::string || !reading_mode(first.text))
                return refuse("open");
        }
        return std::nullopt;
    }

    // Perl's open FH, MODE, PATH / open FH, "<PATH": only reading.
    std::optional<std::string> check_perl_open(std::size_t at_open)
    {
        // With parentheses the arguments end at the closing one. Without them they end at the
        // first semicolon, "||", "or" or "and" after open, as in: open F, "<a" or die.
        std::size_t start = at_open + 1;
        std::size_t end = tokens_.size();
        if (start < tokens_.size() && is_punct(tokens_[start], "(")) {
            end = close_of(start);
            ++start;
        } else {
            for (std::size_t j = start; j < tokens_.size() && j - start < kMaxArguments; ++j)
                if (is_punct(tokens_[j], ";") || (tokens_[j].kind == Token::Kind::name && (tokens_[j].text == "or" || tokens_[j].text == "and"))
                    || is_punct(tokens_[j], "||")) {
                    end = j;
                    break;
                }
        }
        if (end - start >= kMaxArguments)
            return refuse("open");
        // Starts with one empty argument, so tokens before the first comma have a place to go.
        // open(my $fh, "<", $p) ends with three lists: my $fh, the mode and $p.
        std::vector<std::vector<std::size_t>> arguments(1);
        int depth = 0;
        for (std::size_t j = start; j < end; ++j) {
            const Token& token = tokens_[j];
            if (is_punct(token, "(") || is_punct(token, "[") || is_punct(token, "{"))
                ++depth;
            else if (is_punct(token, ")") || is_punct(token, "]") || is_punct(token, "}"))
                --depth;
            if (depth == 0 && is_punct(token, ",")) {
                arguments.emplace_back();
                continue;
            }
            arguments.back().push_back(j);
            if (token.kind == Token::Kind::name && token.text != "my" && token.text != "our" && token.text != "local")
                skip_[j] = true;  // a bareword file handle
        }
        // The second argument must be one literal text, because it holds the mode, and a variable
        // there would leave the mode unknown.
        if (arguments.size() < 2 || arguments[1].size() != 1 || tokens_[arguments[1][0]].kind != Token::Kind::string)
            return refuse("open");
        std::string_view mode = tokens_[arguments[1][0]].text;
        // Perl allows blanks around the mode, so " >f" has to be judged as ">f".
        while (!mode.empty() && mode.front() == ' ')
            mode.remove_prefix(1);
        while (!mode.empty() && mode.back() == ' ')
            mode.remove_suffix(1);
        if (arguments.size() >= 3) {
            // With three arguments the mode stands alone: "<" and "<:encoding(UTF-8)" pass, while
            // ">", "+<" and "-|" do not start with "<" and are refused.
            if (!mode.starts_with("<") || mode.find_first_of(">|+") != std::string_view::npos)
                return refuse("open");
            return std::nullopt;
        }
        // With two arguments the mode is part of the path text. "f" and "<f" read; ">f", "+<f",
        // "|cmd", "cmd|" and "-" are refused.
        if (mode.starts_with(">") || mode.starts_with("+") || mode.starts_with("|") || mode.ends_with("|")
            || mode.starts_with("-"))
            return refuse("open");
        return std::nullopt;
    }

    // Judges the name at i together with the members that follow it. The lookups have a fixed
    // order: labels and keywords, names the code defines, imports, require, file-opening calls,
    // module rows and last the builtins. A name that none of them knows is refused.
    std::optional<std::string> judge_chain(std::size_t i)
    {
        const Token& head = tokens_[i];
        const std::string_view name = head.text;
        const CodeLanguage id = language_.id;
        const Token* next = at(i + 1);
        // Keys and labels: {key: …}, key => …, $h{key}.
        if (next != nullptr && next->kind == Token::Kind::punct) {
            // In Perl, Ruby and PHP the name is a key here. In JavaScript it is an arrow
            // function's parameter and goes on to the lookup of locals.
            if (next->text == "=>" && id != CodeLanguage::javascript)
                return std::nullopt;
            // In Lua a colon calls a method, as in s:upper(), and in R it builds a range, as in
            // n:1, so there the name before it is still judged.
            if (next->text == ":" && id != CodeLanguage::lua && id != CodeLanguage::r)
                return std::nullopt;
            if (next->text == "}" && id == CodeLanguage::perl && i > 0 && is_punct(tokens_[i - 1], "{"))
                return std::nullopt;
        }
        if (listed(language_.keywords, name))
            return std::nullopt;
        // A name of the code's own needs no table entry, but its called members are still held to
        // the general method list, so x.unlink() is refused for a local x.
        if (locals_.contains(name)) {
            if (next != nullptr && is_separator(*next, language_))
                return judge_members(i + 1, name, Receiver::value);
            return std::nullopt;
        }
        if (const auto alias = aliases_.find(name); alias != aliases_.end()) {
            const std::string& target = alias->second;
            // The mark 0x1F tells a require alias from a Python import, whose target is a dotted
            // name without it.
            if (const std::size_t mark = target.find('\x1f'); mark != std::string::npos) {
                // An alias of require("module") (or of one of its members).
                const std::string module = target.substr(0, mark);
                const std::string member = target.substr(mark + 1);
                const ModuleRow* row = nullptr;
                const Receiver receiver = required_module(module, row);
                // A destructured member is checked here, since its use bears no trace of the
                // module: after const {rmSync} = require("fs"), a later rmSync() is refused as
                // "fs.rmSync".
                if (!member.empty()) {
                    if (receiver == Receiver::module && !member_listed(row->members, member))
                        return refuse(module + "." + member);
                    if (receiver == Receiver::unknown_module && !listed(kVersionMembers, member))
                        return refuse(module + "." + member);
                    return next != nullptr && is_separator(*next, language_) ? judge_members(i + 1, name, Receiver::value)
                                                                            : std::nullopt;
                }
                return judge_module_use(i, module, receiver, row);
            }
            // Python: a module, or a member of one (from m import x).
            const ModuleRow* row = find_module(language_, target);
            if (row != nullptr)
                return judge_module_use(i, target, Receiver::module, row);
            // Otherwise the last dot splits module and member: "os.path.join" looks for join in
            // the row "os.path", and "os.remove" fails in the row "os".
            const std::size_t dot = target.rfind('.');
            if (dot != std::string::npos) {
                const std::string module = target.substr(0, dot);
                const std::string member = target.substr(dot + 1);
                if (const ModuleRow* parent = find_module(language_, module)) {
                    if (!member_listed(parent->members, member))
                        return refuse(target);
                    if (listed(language_.open_calls, target)) {
                        if (!called_at(i + 1))
                            return refuse(target);
                        if (auto refusal = check_mode_arguments(i + 1, 1))
                            return refusal;
                    }
                    return next != nullptr && is_separator(*next, language_) ? judge_members(i + 1, name, Receiver::value)
                                                                            : std::nullopt;
                }
                if (!listed(kVersionMembers, member) && find_module(language_, module) == nullptr) {
                    // from unknown_package import name: the package's code, as a script of
                    // the project would be; what it exports is not known to read only.
                    return refuse(target);
                }
            }
            return judge_module_use(i, target, Receiver::unknown_module, nullptr);
        }
        // require("fs").readFileSync(…), require("./package.json").version
        if (name == "require" && (id == CodeLanguage::javascript || id == CodeLanguage::lua)) {
            // The literal form require("name") is what can be looked up; a computed name, or Lua's
            // form without parentheses, is refused as "require".
            const Token* open = at(i + 1);
            const Token* module = at(i + 2);
            const Token* close = at(i + 3);
            if (open == nullptr || module == nullptr || close == nullptr || !is_punct(*open, "(")
                || module->kind != Token::Kind::string || !is_punct(*close, ")"))
                return refuse("require");
            skip_[i + 2] = true;
            const ModuleRow* row = nullptr;
            const Receiver receiver = required_module(module->text, row);
            const Token* after = at(i + 4);
            if (after != nullptr && is_separator(*after, language_))
                return judge_members(i + 4, module->text, receiver, row);
            // require("fs")["writeFileSync"]: a member the table cannot see.
            if (after != nullptr && is_punct(*after, "[") && receiver != Receiver::data
                && !(row != nullptr && row->members == "*"))
                return refuse(module->text);
            return std::nullopt;
        }
        // Perl's open takes its mode in the second argument or inside the path text, and may drop
        // its parentheses, so it gets a reading of its own instead of the general check below.
        if (id == CodeLanguage::perl && name == "open")
            return check_perl_open(i);
        // A bare open that is not called, as in "f = open", is refused because its later mode
        // would not be seen. Passing the mode check does not end the judging: the name must still
        // be found in a table below.
        if (listed(language_.open_calls, name)) {
            if (!called_at(i + 1))
                return refuse(name);
            if (auto refusal = check_mode_arguments(i + 1, 1))
                return refusal;
        }
        // Has to come before builtins: process and console stand in both tables, and the builtins
        // branch would accept members that their rows leave out.
        if (const ModuleRow* row = find_module(language_, name))
            return judge_module_use(i, name, Receiver::module, row);
        if (listed(language_.builtins, name)) {
            // A chain on a builtin is judged as one on a value: str.upper() passes, as upper is on
            // the method list.
            if (next != nullptr && is_separator(*next, language_))
                return judge_members(i + 1, name, Receiver::value);
            return std::nullopt;
        }
        // Python: a module imported under its dotted name (import os.path; os.path.join).
        return refuse(name);
    }

    // A module (or a global object) named at i: its members, or the module itself.
    std::optional<std::string> judge_module_use(std::size_t i, std::string_view module_name, Receiver receiver,
                                                const ModuleRow* row)
    {
        const Token* next = at(i + 1);
        if (next == nullptr || !is_separator(*next, language_)) {
            // The module itself, kept or passed on: its members can no longer be followed,
            // unless every member only reads.
            if (receiver == Receiver::module && row != nullptr && row->members == "*")
                return std::nullopt;
            if (receiver == Receiver::data)
                return std::nullopt;
            // The row of Date lists single members and no star, so without this test Date() would
            // fall to the refusal below.
            if (listed(language_.builtins, tokens_[i].text) && next != nullptr && is_punct(*next, "("))
                return std::nullopt;  // a constructor such as Date(…) or Set(…)
            return refuse(module_name);
        }
        // Python's "import os" makes os.path reachable as os.path: try the longer module.
        if (receiver == Receiver::module && i + 2 < tokens_.size() && tokens_[i + 2].kind == Token::Kind::name) {
            const std::string longer = std::string(module_name) + "." + std::string(tokens_[i + 2].text);
            // os.path.join is tried with the row "os.path" before the row "os". On a match the
            // same steps repeat one name further on, and skip_ keeps run from judging path a
            // second time.
            if (const ModuleRow* inner = find_module(language_, longer)) {
                skip_[i + 1] = skip_[i + 2] = true;
                return judge_module_use(i + 2, longer, Receiver::module, inner);
            }
        }
        return judge_members(i + 1, module_name, receiver, row);
    }

    // How far the search for the names a statement defines looks.
    static constexpr std::size_t kMaxWalk = 64;
    // How many tokens the arguments of a file-opening call may take.
    static constexpr std::size_t kMaxArguments = 256;

    const Language& language_;
    const std::vector<Token>& tokens_;
    // One flag for each token, set on names being defined, on the words of an import and on
    // members already judged.
    std::vector<bool> skip_;
    std::vector<std::size_t> closing_;
    std::unordered_set<std::string_view> locals_;
    // Maps an imported name to its target: a dotted Python name such as "os.path", or a required
    // module followed by 0x1F and the picked member. The keys are views into the code.
    std::unordered_map<std::string_view, std::string> aliases_;
};

}  // namespace

// construct is the refused name or sign and goes into the parentheses, so the user sees what
// caused the question: "os.remove" ends the text with "(os.remove)".
std::string unchecked_code_reason(std::string_view construct)
{
    std::string reason = "скрипт может менять файлы или систему (";
    reason += construct;
    reason += ')';
    return reason;
}

// Returns nothing when neither the lexer, the string scan nor the judge refuses, and otherwise a
// finished reason text. Empty code gives no tokens and so no reason.
std::optional<std::string> inline_code_effect(std::string_view code, CodeLanguage language_id)
{
    const Language& language = language_of(language_id);
    std::vector<Token> tokens;
    Lexer lexer(language, tokens);
    // Has to succeed first: after a refusal the token list stops short, and judging it would miss
    // the rest of the code.
    if (auto refusal = lexer.lex(code))
        return unchecked_code_reason(*refusal);
    // Ruby and Perl run a command through a text that begins or ends with "|" in open and
    // the file readers; PHP reads a URL through its file functions.
    for (const Token& token : tokens) {
        if (token.kind != Token::Kind::string)
            continue;
        // The size test lets a lone "|" through, as in split("|"), while "ls |" and "| sort" are
        // refused.
        if ((language_id == CodeLanguage::ruby || language_id == CodeLanguage::perl)
            && (token.text.starts_with("|") || token.text.ends_with("|")) && token.text.size() > 1)
            return unchecked_code_reason("|");
        if (language_id == CodeLanguage::php && token.text.find("://") != std::string_view::npos
            && !token.text.starts_with("php://std"))
            return unchecked_code_reason(token.text);
    }
    // The judge keeps references to language and tokens, so both must live until run returns.
    Judge judge(language, tokens);
    if (auto refusal = judge.run())
        return unchecked_code_reason(*refusal);
    return std::nullopt;
}

}  // namespace kavra::guard
