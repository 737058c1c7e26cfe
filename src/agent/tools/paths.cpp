#include "agent/tools/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/text.hpp"
#include "workspace/remote/remote_target.hpp"

namespace kavra::agent {

namespace fs = std::filesystem;


fs::path resolve_tool_path(const fs::path& base, std::string_view text, const fs::path& home)
{
    text = text::trim(text);
    if (text.starts_with("file://"))
        text.remove_prefix(7);
    std::string joined;
    if (text == "~")
        joined = home.string();
    else if (text.starts_with("~/"))
        joined = home.string() + "/" + std::string(text.substr(2));
    else if (text.starts_with("/"))
        joined = std::string(text);
    else
        joined = base.string() + "/" + std::string(text);
    // Lexical: links are not followed and nothing is looked up, so ".." of a link's name
    // climbs the name, as the model wrote it.
    return workspace::normalize_posix_path(joined);
}

fs::path resolve_tool_path(const fs::path& base, std::string_view text)
{
    return resolve_tool_path(base, text, user_home_dir());
}

bool is_inside_lexically(const fs::path& root, const fs::path& path)
{
    auto r = workspace::normalize_posix_path(root.string());
    auto p = workspace::normalize_posix_path(path.string());
    if (r == "/" || p == r)
        return true;
    return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

bool is_inside(const fs::path& root, const fs::path& path)
{
    if (!is_inside_lexically(root, path))
        return false;
    // A link inside the project may point anywhere: the permission side judges where the
    // file really is. The deepest existing ancestor is made canonical; the rest is lexical.
    std::error_code ec;
    auto real_root = fs::canonical(root, ec);
    if (ec)
        real_root = workspace::normalize_posix_path(root.string());
    auto real_path = fs::weakly_canonical(workspace::normalize_posix_path(path.string()), ec);
    if (ec)
        return false;
    return is_inside_lexically(real_root, real_path);
}

}  // namespace kavra::agent
