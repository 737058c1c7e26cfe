/*
 * Turns the free text of a type field into a list of file-name globs. The text is cut into tokens,
 * and each token is cleaned, lower-cased, replaced through the alias table, looked up in the type
 * table and, failing that, read as a bare extension. Both tables are compile-time constants; the
 * type table packs names and globs into space-separated strings that are cut at each look-up, so
 * there is no start-up step and no mutable state shared between calls. One token that fits nowhere
 * fails the whole call.
 */
#include "agent/tools/search/file_types.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.hpp"

namespace kavra::agent {

namespace {

// One type: its names and its globs, each list separated by single spaces.
struct FileType {
    // Compared exactly with a token that is already lower-cased, so a name with a capital could
    // not be found. The names of one entry are equal: "py" and "python" reach the same globs.
    std::string_view names;
    // Kept in their own case, since "*.S" and "*.s" are two globs here. A glob may use character
    // classes but cannot hold a space, because words() would cut it in two.
    std::string_view globs;
};

// In alphabetical order of the first name: ripgrep's default types.
constexpr std::array<FileType, 219> file_types = {{
    {"ada", "*.adb *.ads"},
    {"agda", "*.agda *.lagda"},
    {"aidl", "*.aidl"},
    {"alire", "alire.toml"},
    {"amake", "*.bp *.mk"},
    {"asciidoc", "*.adoc *.asc *.asciidoc"},
    {"asm", "*.S *.asm *.s"},
    {"asp", "*.ascx *.ascx.cs *.ascx.vb *.aspx *.aspx.cs *.aspx.vb"},
    {"ats", "*.ats *.dats *.hats *.sats"},
    {"avro", "*.avdl *.avpr *.avsc"},
    {"awk", "*.awk"},
    {"bat batch", "*.bat"},
    {"bazel", "*.BUILD *.bazel *.bazelrc *.bzl BUILD WORKSPACE"},
    {"bitbake", "*.bb *.bbappend *.bbclass *.conf *.inc"},
    {"boxlang", "*.bx *.bxm *.bxs"},
    {"brotli", "*.br"},
    {"buildstream", "*.bst"},
    {"bzip2", "*.bz2 *.tbz2"},
    {"c", "*.[chH] *.[chH].in *.cats"},
    {"cabal", "*.cabal"},
    {"candid", "*.did"},
    {"carp", "*.carp"},
    {"cbor", "*.cbor"},
    {"ceylon", "*.ceylon"},
    {"cfml", "*.cfc *.cfm"},
    {"clojure", "*.clj *.cljc *.cljs *.cljx"},
    {"cmake", "*.cmake CMakeLists.txt"},
    {"cmd", "*.bat *.cmd"},
    {"cml", "*.cml"},
    {"coffeescript", "*.coffee"},
    {"config", "*.cfg *.conf *.config *.ini"},
    {"container", "*.containerfile Containerfile"},
    {"coq", "*.v"},
    {"cpp", "*.[ChH] *.cc *.[ch]pp *.[ch]xx *.hh *.inl *.[ChH].in *.cc.in *.[ch]pp.in *.[ch]xx.in *.hh.in"},
    {"creole", "*.creole"},
    {"crystal", "*.cr Projectfile"},
    {"cs", "*.cs"},
    {"csharp", "*.cs"},
    {"cshtml", "*.cshtml"},
    {"csproj", "*.csproj"},
    {"css", "*.css *.scss"},
    {"csv", "*.csv"},
    {"cuda", "*.cu *.cuh"},
    {"cython", "*.pxd *.pxi *.pyx"},
    {"d", "*.d"},
    {"dart", "*.dart"},
    {"devicetree", "*.dts *.dtsi *.dtso"},
    {"dhall", "*.dhall"},
    {"diff", "*.diff *.patch"},
    {"dita", "*.dita *.ditamap *.ditaval"},
    {"docker", "*Dockerfile*"},
    {"dockercompose", "docker-compose.yml docker-compose.yaml compose.yml compose.yaml docker-compose.*.yml docker-compose.*.yaml"},
    {"dts", "*.dts *.dtsi"},
    {"dvc", "*.dvc Dvcfile"},
    {"ebuild", "*.ebuild"},
    {"edn", "*.edn"},
    {"elisp", "*.el"},
    {"elixir", "*.eex *.ex *.exs"},
    {"elm", "*.elm"},
    {"erb", "*.erb"},
    {"erlang", "*.erl *.hrl"},
    {"fennel", "*.fnl"},
    {"fidl", "*.fidl"},
    {"fish", "*.fish"},
    {"flatbuffers", "*.fbs"},
    {"fortran", "*.F *.F77 *.F90 *.F95 *.f *.f77 *.f90 *.f95 *.pfo"},
    {"fsharp", "*.fs *.fsi *.fsx"},
    {"fut", ".fut"},
    {"gap", "*.g *.gap *.gd *.gi *.tst"},
    {"gdscript", "*.gd"},
    {"gleam", "*.gleam"},
    {"gn", "*.gn *.gni"},
    {"go", "*.go"},
    {"gprbuild", "*.gpr"},
    {"gradle", "*.gradle"},
    {"graphql", "*.graphql *.graphqls"},
    {"groovy", "*.gradle *.groovy"},
    {"gzip", "*.gz *.tgz"},
    {"h", "*.h *.hpp"},
    {"haml", "*.haml"},
    {"hare", "*.ha"},
    {"haskell", "*.c2hs *.cpphs *.hs *.hsc *.lhs"},
    {"hbs", "*.hbs"},
    {"hs", "*.hs *.lhs"},
    {"html", "*.ejs *.htm *.html"},
    {"hurl", "*.hurl"},
    {"hy", "*.hy"},
    {"idris", "*.idr *.lidr"},
    {"janet", "*.janet"},
    {"java", "*.java *.jsp *.jspx *.properties"},
    {"jinja", "*.j2 *.jinja *.jinja2"},
    {"jl", "*.jl"},
    {"js", "*.js *.jsx *.vue *.cjs *.mjs"},
    {"json", "*.json composer.lock"},
    {"jsonl", "*.jsonl"},
    {"julia", "*.jl"},
    {"jupyter", "*.ipynb *.jpynb"},
    {"k", "*.k"},
    {"kconfig", "Kconfig Kconfig.*"},
    {"kotlin", "*.kt *.kts"},
    {"lean", "*.lean"},
    {"less", "*.less"},
    {"license", "*[.-]LICEN[CS]E* AGPL-*[0-9]* APACHE-*[0-9]* BSD-*[0-9]* CC-BY-* COPYING COPYING[.-]* COPYRIGHT COPYRIGHT[.-]* EULA EULA[.-]* GFDL-*[0-9]* GNU-*[0-9]* GPL-*[0-9]* LGPL-*[0-9]* LICEN[CS]E LICEN[CS]E[.-]* MIT-*[0-9]* MPL-*[0-9]* NOTICE NOTICE[.-]* OFL-*[0-9]* PATENTS PATENTS[.-]* UNLICEN[CS]E UNLICEN[CS]E[.-]* agpl[.-]* gpl[.-]* lgpl[.-]* licen[cs]e licen[cs]e.*"},
    {"lilypond", "*.ly *.ily"},
    {"lisp", "*.el *.jl *.lisp *.lsp *.sc *.scm"},
    {"llvm", "*.ll"},
    {"lock", "*.lock package-lock.json"},
    {"log", "*.log"},
    {"lua", "*.lua"},
    {"lz4", "*.lz4"},
    {"lzma", "*.lzma"},
    {"m4", "*.ac *.m4"},
    {"make", "*.mak *.mk [Gg][Nn][Uu]makefile [Gg][Nn][Uu]makefile.am [Gg][Nn][Uu]makefile.in [Mm]akefile [Mm]akefile.am [Mm]akefile.in"},
    {"mako", "*.mako *.mao"},
    {"man", "*.[0-9][cEFMmpSx] *.[0-9lnpx]"},
    {"markdown md", "*.markdown *.md *.mdown *.mdwn *.mkd *.mkdn *.mdx"},
    {"matlab", "*.m"},
    {"meson", "meson.build meson_options.txt"},
    {"minified", "*.min.css *.min.html *.min.js"},
    {"mint", "*.mint"},
    {"mk", "mkfile"},
    {"ml", "*.ml"},
    {"mojo", "*.mojo *.🔥"},
    {"motoko", "*.mo"},
    {"msbuild", "*.csproj *.fsproj *.proj *.props *.targets *.vcxproj"},
    {"nim", "*.nim *.nimble *.nimf *.nims"},
    {"nix", "*.nix"},
    {"objc", "*.h *.m"},
    {"objcpp", "*.h *.mm"},
    {"ocaml", "*.ml *.mli *.mll *.mly"},
    {"org", "*.org *.org_archive"},
    {"pants", "BUILD"},
    {"pascal", "*.dpr *.inc *.lpr *.pas *.pp"},
    {"pdf", "*.pdf"},
    {"perl", "*.PL *.perl *.pl *.plh *.plx *.pm *.t"},
    {"php", "*.php *.php3 *.php4 *.php5 *.phtml"},
    {"pkgbuild", "PKGBUILD *.PKGBUILD"},
    {"po", "*.po"},
    {"pod", "*.pod"},
    {"postscript", "*.eps *.ps"},
    {"prolog", "*.pl *.pro *.prolog *.P"},
    {"proto protobuf", "*.proto"},
    {"ps", "*.cdxml *.ps1 *.ps1xml *.psd1 *.psm1"},
    {"puppet", "*.erb *.pp *.rb"},
    {"purs", "*.purs"},
    {"py python", "*.py *.pyi"},
    {"qmake", "*.prf *.pri *.pro"},
    {"qml", "*.qml"},
    {"qrc", "*.qrc"},
    {"qui", "*.ui"},
    {"r", "*.R *.Rmd *.Rnw *.r"},
    {"racket", "*.rkt"},
    {"raku", "*.raku *.rakumod *.rakudoc *.rakutest *.p6 *.pl6 *.pm6"},
    {"rdoc", "*.rdoc"},
    {"readme", "*README README*"},
    {"reasonml", "*.re *.rei"},
    {"red", "*.r *.red *.reds"},
    {"rescript", "*.res *.resi"},
    {"robot", "*.robot"},
    {"rocq", "*.v"},
    {"rst", "*.rst"},
    {"ruby", "*.gemspec *.rb *.rbw .irbrc Gemfile Rakefile config.ru"},
    {"rust", "*.rs"},
    {"sass", "*.sass *.scss"},
    {"scala", "*.sbt *.scala"},
    {"scdoc", "*.scd *.scdoc"},
    {"seed7", "*.sd7 *.s7i"},
    {"sh", "*.bash *.bashrc *.csh *.cshrc *.ksh *.kshrc *.sh *.tcsh *.zsh .bash_login .bash_logout .bash_profile .bashrc .cshrc .kshrc .login .logout .profile .tcshrc .zlogin .zlogout .zprofile .zshenv .zshrc bash_login bash_logout bash_profile bashrc profile zlogin zlogout zprofile zshenv zshrc"},
    {"slim", "*.skim *.slim *.slime"},
    {"smarty", "*.tpl"},
    {"sml", "*.sig *.sml"},
    {"solidity", "*.sol"},
    {"soy", "*.soy"},
    {"spark", "*.spark"},
    {"spec", "*.spec"},
    {"sql", "*.psql *.sql"},
    {"ssa", "*.ssa"},
    {"stylus", "*.styl"},
    {"sv", "*.h *.sv *.svh *.v *.vg"},
    {"svelte", "*.svelte"},
    {"svg", "*.svg"},
    {"swift", "*.swift"},
    {"swig", "*.def *.i"},
    {"systemd", "*.automount *.conf *.device *.link *.mount *.path *.scope *.service *.slice *.socket *.swap *.target *.timer"},
    {"taskpaper", "*.taskpaper"},
    {"tcl", "*.tcl"},
    {"tex", "*.bib *.cls *.dtx *.ins *.ltx *.sty *.tex"},
    {"texinfo", "*.texi"},
    {"textile", "*.textile"},
    {"tf", "*.tf"},
    {"thrift", "*.thrift"},
    {"toml", "*.toml Cargo.lock"},
    {"ts typescript", "*.ts *.tsx *.cts *.mts"},
    {"twig", "*.twig"},
    {"txt", "*.txt"},
    {"typoscript", "*.ts *.typoscript"},
    {"typst", "*.typ"},
    {"usd", "*.usd *.usda *.usdc"},
    {"v", "*.v *.vsh"},
    {"vala", "*.vala"},
    {"vb", "*.vb"},
    {"vcl", "*.vcl"},
    {"verilog", "*.sv *.svh *.v *.vh"},
    {"vhdl", "*.vhd *.vhdl"},
    {"vim", "*.vim"},
    {"vimscript", "*.vim"},
    {"vue", "*.vue"},
    {"webidl", "*.idl *.webidl *.widl"},
    {"wgsl", "*.wgsl"},
    {"wiki", "*.mediawiki *.wiki"},
    {"xml", "*.dtd *.rng *.sch *.xhtml *.xjb *.xml *.xml.dist *.xsd *.xsl *.xslt"},
    {"xz", "*.txz *.xz"},
    {"yacc", "*.y"},
    {"yaml", "*.yaml *.yml"},
    {"yang", "*.yang"},
    {"z", "*.Z"},
    {"zig", "*.zig"},
    {"zsh", "*.zsh .zlogin .zlogout .zprofile .zshenv .zshrc zlogin zlogout zprofile zshenv zshrc"},
    {"zstd", "*.zst *.zstd"},
}};

// Applied before the type table, once and without chaining, so the right side has to be a name in
// file_types; any other word there would be taken as an extension. "c++" and "c#" depend on this
// table, because is_extension refuses "+" and "#".
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> type_aliases = {{
    {"javascript", "js"},    {"golang", "go"},        {"rs", "rust"},       {"yml", "yaml"},
    {"kt", "kotlin"},        {"rb", "ruby"},          {"bash", "sh"},       {"shell", "sh"},
    {"c++", "cpp"},          {"cplusplus", "cpp"},    {"c#", "csharp"},     {"dockerfile", "docker"},
    {"makefile", "make"},    {"objectivec", "objc"},  {"objective-c", "objc"}, {"powershell", "ps"},
    {"terraform", "tf"},     {"text", "txt"},         {"plaintext", "txt"},
}};

// The words of a space-separated list.
std::vector<std::string_view> words(std::string_view list)
{
    // The pieces are views into `list` and copy nothing, so the text behind it has to outlive
    // them; the callers here pass strings of the constant table.
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    // For "py python" the first round finds the space at 2 and gives "py"; the second starts at 3,
    // finds no further space, takes size 9 as the end and gives "python"; pos then becomes 10 and
    // the loop ends.
    while (pos < list.size()) {
        auto space = list.find(' ', pos);
        if (space == std::string_view::npos)
            space = list.size();
        out.push_back(list.substr(pos, space - pos));
        pos = space + 1;
    }
    return out;
}

// A linear scan that cuts each entry's names on the way; the first entry holding the name wins.
// The pointer leads into the constant table and so stays valid for the whole run; null means the
// name is unknown.
const FileType* find_type(std::string_view name)
{
    for (const FileType& type : file_types)
        for (std::string_view n : words(type.names))
            if (n == name)
                return &type;
    return nullptr;
}

// Braces and bars count as separators so that glob-like text falls apart into plain tokens:
// "*.{ts,tsx}" gives "*.", "ts" and "tsx", the first of which is empty once stripped. All of these
// are ASCII, so a multi-byte UTF-8 character is not cut.
bool is_separator(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ',' || c == ';'
           || c == '{' || c == '|' || c == '}';
}

// Decides what may be pasted behind "*." as it stands. Wildcards, brackets, slashes and inner dots
// are refused, so the token adds no special characters to the glob; "d.ts", for example, is an
// error rather than an extension.
bool is_extension(std::string_view token)
{
    if (token.empty() || token.size() > 16)
        return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace

// Blank text, or text of separators alone, succeeds with an empty list. A failure drops the globs
// gathered so far, so a caller gets either the whole list or the error.
Result<std::vector<std::string>> file_type_matcher(std::string_view input)
{
    std::vector<std::string> globs;
    // Types overlap, so a repeat is dropped and the first position kept: "js, vue" gives the five
    // globs of js, and the "*.vue" of the second token is already among them.
    auto add = [&](std::string glob) {
        if (std::find(globs.begin(), globs.end(), glob) == globs.end())
            globs.push_back(std::move(glob));
    };
    std::size_t pos = 0;
    while (pos < input.size()) {
        // Each token also loses Unicode white space around it.
        std::size_t end = pos;
        while (end < input.size() && !is_separator(input[end]))
            ++end;
        std::string_view raw = text::trim(input.substr(pos, end - pos));
        // Steps over the separator; at the end of the text this is size + 1, which ends the loop.
        pos = end + 1;
        // Stars go before dots, so "*.rs" becomes ".rs" and then "rs". The other way round the dot
        // would survive and is_extension would refuse the token.
        while (!raw.empty() && raw.front() == '*')
            raw.remove_prefix(1);
        while (!raw.empty() && raw.front() == '.')
            raw.remove_prefix(1);
        if (raw.empty())
            continue;
        std::string token = text::to_lower(raw);
        // These do not widen the list: "all, rust" still gives "*.rs" alone, and "all" by itself
        // gives nothing.
        if (token == "all" || token == "any")
            continue;
        for (const auto& [alias, name] : type_aliases)
            if (token == alias) {
                token = std::string(name);
                // The token has just been rewritten; going on would compare the new name with the
                // remaining aliases.
                break;
            }
        // A type name wins over an extension of the same spelling: "h" gives "*.h" and "*.hpp",
        // and "py" also brings "*.pyi".
        if (const FileType* type = find_type(token)) {
            for (std::string_view glob : words(type->globs))
                add(std::string(glob));
            continue;
        }
        if (!is_extension(token))
            return Error{ErrorCode::invalid_argument,
                         "непонятный type «" + std::string(text::trim(input))
                             + "»: укажите язык — ts (вместе с .tsx), js (вместе с .jsx), py, go, rust, java… — или "
                               "расширение файла (tsx, vue); несколько — через запятую"};
        // Reached by tokens like "tsx", which no type is named after; the extension comes out in
        // lower case even if it was typed "TSX".
        add("*." + token);
    }
    return globs;
}

}  // namespace kavra::agent
