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

using testing::git_files_reason;
using testing::outside_reason;

TEST(HardLinksTest, AHardLinkToGitsOwnFilesAsks)
{
    testing::expect_command_rows({
        {"ln .git/config cfg", {git_files_reason(".git/config")}},
        {"cp -l .git/config cfg", {git_files_reason(".git/config")}},
        {"cp --link .git/config cfg", {git_files_reason(".git/config")}},
        {"cp --li .git/config cfg", {git_files_reason(".git/config")}},
        {"cp -al .git hooks-copy", {git_files_reason(".git")}},
        {"cp -a --link .git/hooks/pre-commit x", {git_files_reason(".git/hooks/pre-commit")}},
        {"cp -lR .git snapshot", {git_files_reason(".git")}},
        {"cp -l -t out .git/index", {git_files_reason(".git/index")}},
        {"cp -l notes.txt ./.git/HEAD dir/", {git_files_reason("./.git/HEAD")}},
        {"cd sub && cp -l ../.git/config x", {git_files_reason("../.git/config")}},
        {"link .git/config cfg", {git_files_reason(".git/config")}},
        {"link cfg .git/hooks/post-checkout", {git_files_reason(".git/hooks/post-checkout")}},
        {"rsync -a --link-dest=.git src/ snap/", {git_files_reason(".git")}},
        {"rsync -a --link-dest ../.git src/ snap/", {git_files_reason("../.git")}},
        {"busybox cp -l .git/config cfg", {git_files_reason(".git/config")}},
        // A hard link to a file outside the project writes it, as ln's does.
        {"cp -l /etc/hosts hosts", {outside_reason("/etc/hosts")}},
        {"link /etc/hosts hosts", {outside_reason("/etc/hosts")}},
    }, "правка", "изменения истории и веток git");
}

TEST(HardLinksTest, CopiesAndLinksElsewherePass)
{
    testing::expect_command_rows({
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
    }, "правка", "изменения истории и веток git");
}

}  // namespace
}  // namespace kavra::guard::hard_links_test
