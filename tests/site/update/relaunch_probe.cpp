// Stands in for a new release in the install tests: the process that an install restarts
// becomes this program. It writes what it finds to the file named by KAVRA_RELAUNCH_PROBE_OUT,
// one line each: its pid, its arguments separated by spaces, the relaunch marker's text (or
// "none") and the pids of its children (the old image's, which must not be left behind).

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv)
{
    const char* out_path = std::getenv("KAVRA_RELAUNCH_PROBE_OUT");
    if (!out_path)
        return 2;
    std::string marker = "none";
    if (const char* home = std::getenv("KAVRA_HOME")) {
        std::ifstream in(std::string(home) + "/.relaunch.json");
        std::ostringstream text;
        if (in && (text << in.rdbuf()))
            marker = text.str();
    }
    std::string children;
    {
        const std::string pid = std::to_string(::getpid());
        std::ifstream in("/proc/self/task/" + pid + "/children");
        std::getline(in, children);
    }
    std::string args;
    for (int i = 0; i < argc; ++i)
        args += (i ? " " : "") + std::string(argv[i]);
    std::ofstream(std::string(out_path) + ".tmp") << ::getpid() << "\n" << args << "\n" << marker << "\n" << children << "\n";
    std::rename((std::string(out_path) + ".tmp").c_str(), out_path);
    return 0;
}
