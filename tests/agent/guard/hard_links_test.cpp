// A hard link shares the file itself, so its source is written through the new name: every
// command that makes one asks when the source lies in the repository's own folder, as ln does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/guard/reasons.hpp"
#include "agent/guard/shell_script.hpp"
#include "classifier_fixture.hpp"

// A namespace of its own: test files are compiled together in batches.
namespace kavra::guard::hard_links_test {
namespace {

using testing::outside_reason;
using testing::RealClassifier;
using Reasons = std::vector<std::string>;

std::string git_files(std::string_view path)
{
    return "правка служебных файлов git (" + std::string(path) + ")";
}

struct Row {
    std::string command;
    Reasons reasons;
};

void expect_rows(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        RealClassifier fixture;
        const Reasons reasons = analyze_command(row.command, fixture.context);
        EXPECT_EQ(reasons, row.reasons);
        if (!reasons.empty() && reasons.front().starts_with("правка")) {
            EXPECT_EQ(reason_category(reasons.front()), "изменения истории и веток git");
        }
    }
}

TEST(HardLinksTest, AHardLinkToGitsOwnFilesAsks)
{
    expect_rows({
        {"ln .git/config cfg", {git_files(".git/config")}},
        {"cp -l .git/config cfg", {git_files(".git/config")}},
        {"cp --link .git/config cfg", {git_files(".git/config")}},
        {"cp --li .git/config cfg", {git_files(".git/config")}},
        {"cp -al .git hooks-copy", {git_files(".git")}},
        {"cp -a --link .git/hooks/pre-commit x", {git_files(".git/hooks/pre-commit")}},
        {"cp -lR .git snapshot", {git_files(".git")}},
        {"cp -l -t out .git/index", {git_files(".git/index")}},
        {"cp -l notes.txt ./.git/HEAD dir/", {git_files("./.git/HEAD")}},
        {"cd sub && cp -l ../.git/config x", {git_files("../.git/config")}},
        {"link .git/config cfg", {git_files(".git/config")}},
        {"link cfg .git/hooks/post-checkout", {git_files(".git/hooks/post-checkout")}},
        {"rsync -a --link-dest=.git src/ snap/", {git_files(".git")}},
        {"rsync -a --link-dest ../.git src/ snap/", {git_files("../.git")}},
        {"busybox cp -l .git/config cfg", {git_files(".git/config")}},
        // A hard link to a file outside the project writes it, as ln's does.
        {"cp -l /etc/hosts hosts", {outside_reason("/etc/hosts")}},
        {"link /etc/hosts hosts", {outside_reason("/etc/hosts")}},
    });
}

TEST(HardLinksTest, CopiesAndLinksElsewherePass)
{
    expect_rows({
        {"cp .git/config cfg.bak", {}},
        {"cp -a src dist", {}},
        {"cp -al build build.prev", {}},
        {"cp -s notes.txt link.txt", {}},
        {"cp -t out -l a.txt b.txt", {}},
        {"cp -S .old -l a.txt b.txt", {}},
        {"link a.txt b.txt", {}},
        {"ln a.txt b.txt", {}},
        {"rsync -a --link-dest=../prev src/ snap/", {}},
        {"rsync -aH src/ backup/", {}},
    });
}

}  // namespace
}  // namespace kavra::guard::hard_links_test
