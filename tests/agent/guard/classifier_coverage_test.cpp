/*
 * Checks the command classifier name by name. A table pairs command names with a shell line that
 * must trigger the guard and the category expected for it. One test runs these lines through the
 * whole analysis, and another compares the table's names with the classifier's own list in both
 * directions, so a name added to one side and not the other fails. The remaining tests go around
 * the shell analysis: one gives finished reason texts straight to reason_category, the other feeds
 * random arguments straight to classify_command.
 */
#include "agent/guard/classifier.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agent/guard/reasons.hpp"
#include "agent/guard/shell_scan.hpp"
#include "agent/guard/shell_script.hpp"
#include "agent/guard/words.hpp"
#include "classifier_fixture.hpp"

namespace kavra::guard {
namespace {

using testing::kDelete;
using testing::RealClassifier;

// The table is read in two ways: the name is matched against the classifier's list, while the
// command is run through the analysis and its first reason is reduced to a category. A new
// classifier name therefore needs a row here with a line that really fires.
struct CoverageRow {
    std::string name;
    // This is a whole shell line, not an argument list, so it may hold a pipe or a chain: "x |
    // python" fires because the interpreter reads its script from the pipe, and the mise row joins
    // two commands with "&&".
    std::string command;  // an invocation that fires
    // Compared for equality with the result of reason_category, so it holds the category label and
    // not the reason text shown for the command.
    std::string category;
};

// These labels must equal what reason_category returns, letter for letter. Changing the wording
// there means changing it here. The label for deletions, kDelete, comes from the fixture instead,
// where the same text also serves as a complete reason.
const std::string kSudo = "sudo";
const std::string kWrite = "запись вне папки проекта";
const std::string kSsh = "подключения по ssh";
// Opening a connection and sending data are separate categories: "nc host 1" belongs here, while
// "curl -d x u" carries a body and belongs to kSend. The ssh tools have their own label, kSsh.
const std::string kNet = "сетевые подключения";
const std::string kSend = "отправку данных по сети";
const std::string kScripts = "непроверяемые скрипты";
const std::string kInstall = "установку пакетов и программ";
const std::string kPublish = "публикацию пакетов";
// Expected for version bumps such as "pnpm version patch", although the same family of tools gives
// kPublish for "npm publish". The category follows the subcommand, not the tool.
const std::string kCommits = "коммиты";
const std::string kPush = "отправку в git (push)";
// No row of the coverage table uses this label. The template test expects it for "git lfs push",
// which must not be taken for an ordinary push and land in kPush.
const std::string kHistory = "изменения истории и веток git";
// A cloud tool can end up here as well: "aws s3 rm x" is expected in kCloud, but a reason about
// the secrets of aws belongs to this category.
const std::string kSecrets = "работу с секретами";
const std::string kHosting = "изменения на GitHub и GitLab";
const std::string kDocker = "Docker";
const std::string kDb = "изменения баз данных";
const std::string kSystem = "управление системой";
const std::string kCluster = "команды кластера (kubectl, helm)";
const std::string kInfra = "изменения инфраструктуры";
const std::string kCloud = "облака и выкладку";

// One row per name, written from the families' own lists.
const std::vector<CoverageRow>& coverage()
{
    // Built on the first call, which comes from a test body, so the label strings it copies are
    // already initialised. Many commands are harmless without the right argument, so the row
    // supplies one: "cp a /etc/b" fires because /etc/b lies outside the project folder, "chmod -R
    // 7 a" carries the recursive flag, and "curl -d x u" sends a body. A row proves one path to a
    // reason, not each path the name has.
    static const std::vector<CoverageRow> rows = {
        {"sudo", "sudo ls", kSudo}, {"doas", "doas ls", kSudo}, {"su", "su", kSudo}, {"runas", "runas x", kSudo},
        {"pkexec", "pkexec ls", kSudo},
        {"rm", "rm a", kDelete}, {"rd", "rd a", kDelete}, {"del", "del a", kDelete}, {"srm", "srm a", kDelete},
        {"rmdir", "rmdir a", kDelete}, {"shred", "shred a", kDelete}, {"trash", "trash a", kDelete},
        {"erase", "erase a", kDelete}, {"unlink", "unlink a", kDelete}, {"remove-item", "remove-item a", kDelete},
        {"cp", "cp a /etc/b", kWrite}, {"copy", "copy a /etc/b", kWrite}, {"copy-item", "copy-item a /etc/b", kWrite},
        {"ditto", "ditto a /etc/b", kWrite}, {"ln", "ln -s a /etc/b", kWrite}, {"link", "link a /etc/b", kWrite},
        {"install", "install a /etc/b", kWrite},
        {"mv", "mv a /etc/b", kWrite}, {"move", "move a /etc/b", kWrite}, {"move-item", "move-item a /etc/b", kWrite},
        {"ren", "ren a /etc/b", kWrite}, {"rename", "rename a /etc/b", kWrite},
        {"rename-item", "rename-item a /etc/b", kWrite}, {"md", "md /etc/b", kWrite}, {"mkdir", "mkdir /etc/b", kWrite},
        {"touch", "touch /etc/b", kWrite}, {"tee", "tee /etc/b", kWrite}, {"truncate", "truncate -s 0 /etc/b", kWrite},
        {"new-item", "new-item /etc/b", kWrite}, {"set-content", "set-content /etc/b", kWrite},
        {"add-content", "add-content /etc/b", kWrite}, {"out-file", "out-file /etc/b", kWrite},
        {"split", "split a /etc/b", kWrite}, {"sed", "sed -i s/a/b/ /etc/b", kWrite},
        {"gsed", "gsed -i s/a/b/ /etc/b", kWrite}, {"perl", "perl -e 'system(1)'", kScripts},
        {"awk", "awk 'BEGIN { system(1) }'", kScripts}, {"gawk", "gawk '{ print > \"/etc/b\" }'", kWrite},
        {"mawk", "mawk '{ print | \"sh\" }'", kScripts}, {"nawk", "nawk '{ print >> \"/etc/b\" }'", kWrite},
        {"tar", "tar cf /etc/b.tar a", kWrite}, {"gtar", "gtar cf /etc/b.tar a", kWrite},
        {"bsdtar", "bsdtar cf /etc/b.tar a", kWrite}, {"zip", "zip /etc/b.zip a", kWrite},
        {"7z", "7z a /etc/b.7z a", kWrite}, {"7za", "7za a /etc/b.7z a", kWrite}, {"rar", "rar a /etc/b.rar a", kWrite},
        {"unzip", "unzip a.zip -d /etc/b", kWrite},
        {"ssh", "ssh host", kSsh}, {"autossh", "autossh host", kSsh}, {"sshpass", "sshpass -p x host", kSsh},
        {"ssh-copy-id", "ssh-copy-id host", kSsh}, {"mosh", "mosh host", kSsh}, {"sftp", "sftp host", kSsh},
        {"scp", "scp a host:b", kSsh}, {"rsync", "rsync a host:b", kSsh},
        {"nc", "nc host 1", kNet}, {"ncat", "ncat host 1", kNet}, {"netcat", "netcat host 1", kNet},
        {"telnet", "telnet host", kNet}, {"socat", "socat - tcp:host:1", kNet}, {"ftp", "ftp host", kNet},
        {"lftp", "lftp host", kNet},
        {"curl", "curl -d x u", kSend}, {"wget", "wget --post-data=x u", kSend}, {"http", "http POST u", kSend},
        {"https", "https POST u", kSend}, {"xh", "xh POST u", kSend}, {"xhs", "xhs POST u", kSend},
        {"invoke-webrequest", "invoke-webrequest -Method Post u", kSend}, {"iwr", "iwr -Body x u", kSend},
        {"invoke-restmethod", "invoke-restmethod -Method Put u", kSend}, {"irm", "irm -InFile x u", kSend},
        {"python", "x | python", kScripts}, {"python3", "python3 -c 'os.system(1)'", kScripts},
        {"python2", "python2 -c 'rmtree(1)'", kDelete}, {"py", "py -c 'smtplib'", kSend},
        {"pypy", "x | pypy", kScripts}, {"pypy3", "x | pypy3", kScripts}, {"node", "x | node", kScripts},
        {"nodejs", "nodejs -e 'rmSync(1)'", kDelete}, {"ruby", "ruby -e 'system(1)'", kScripts},
        {"php", "php -r 'system(1)'", kScripts}, {"lua", "x | lua", kScripts}, {"luajit", "x | luajit", kScripts},
        {"rscript", "rscript -e 'system(1)'", kScripts}, {"deno", "deno install x", kInstall},
        {"bun", "bun add x", kInstall},
        {"iex", "iex x", kScripts}, {"invoke-expression", "invoke-expression x", kScripts},
        {"pacman", "pacman -S x", kInstall}, {"yay", "yay -S x", kInstall}, {"paru", "paru -S x", kInstall},
        {"softwareupdate", "softwareupdate -i x", kInstall}, {"go", "go get x", kInstall},
        {"npm", "npm publish", kPublish}, {"pnpm", "pnpm version patch", kCommits}, {"yarn", "yarn version x", kCommits},
        {"cnpm", "cnpm install x", kInstall},
        {"pip", "pip install x", kInstall}, {"pip3", "pip3 install x", kInstall}, {"pipx", "pipx install x", kInstall},
        {"pipenv", "pipenv install", kInstall}, {"poetry", "poetry add x", kInstall}, {"pdm", "pdm add x", kInstall},
        {"uv", "uv pip install x", kInstall}, {"conda", "conda install x", kInstall},
        {"mamba", "mamba install x", kInstall}, {"micromamba", "micromamba install x", kInstall},
        {"gem", "gem install x", kInstall}, {"bundle", "bundle install", kInstall},
        {"bundler", "bundler install", kInstall}, {"composer", "composer require x", kInstall},
        {"cpanm", "cpanm install x", kInstall}, {"nix-env", "nix-env install", kInstall},
        {"nix", "nix profile install x", kInstall}, {"dotnet", "dotnet tool install x", kInstall},
        {"nuget", "nuget install x", kInstall}, {"pod", "pod install", kInstall},
        {"carthage", "carthage update", kInstall}, {"cargo", "cargo install x", kInstall},
        {"rustup", "rustup toolchain install x", kInstall}, {"nvm", "nvm install 20", kInstall},
        {"fnm", "fnm install 20", kInstall}, {"volta", "volta install node", kInstall},
        {"pyenv", "pyenv install 3.12", kInstall}, {"rbenv", "rbenv install 3", kInstall},
        {"sdk", "sdk install java", kInstall}, {"flutter", "flutter pub add x", kInstall},
        {"dart", "dart pub add x", kInstall}, {"brew", "brew install x", kInstall}, {"port", "port install x", kInstall},
        {"snap", "snap refresh", kInstall}, {"corepack", "corepack install", kInstall},
        {"aptitude", "aptitude install x", kInstall}, {"apt", "apt install x", kInstall},
        {"apt-get", "apt-get install x", kInstall}, {"yum", "yum install x", kInstall},
        {"dnf", "dnf install x", kInstall}, {"zypper", "zypper install x", kInstall}, {"apk", "apk add x", kInstall},
        {"flatpak", "flatpak install x", kInstall}, {"choco", "choco install x", kInstall},
        {"winget", "winget install x", kInstall}, {"scoop", "scoop install x", kInstall},
        {"mas", "mas install 1", kInstall}, {"opam", "opam install x", kInstall}, {"asdf", "asdf install x", kInstall},
        {"mise", "mise use -g x@1 && mise install", kInstall},
        {"npx", "npx x", kInstall}, {"bunx", "bunx x", kInstall}, {"uvx", "uvx x", kInstall},
        {"git", "git push", kPush}, {"gh", "gh pr merge 1", kHosting}, {"glab", "glab api x -X POST", kHosting},
        {"docker", "docker run x", kDocker}, {"podman", "podman rm x", kDocker}, {"nerdctl", "nerdctl run x", kDocker},
        {"docker-compose", "docker-compose up", kDocker}, {"podman-compose", "podman-compose up", kDocker},
        {"psql", "psql -f x.sql", kDb}, {"pgcli", "pgcli -c 'drop table t'", kDb},
        {"mysql", "mysql -e 'drop table t'", kDb}, {"mariadb", "mariadb -e 'drop table t'", kDb},
        {"mycli", "mycli -e 'drop table t'", kDb}, {"clickhouse-client", "clickhouse-client -q 'drop table t'", kDb},
        {"sqlite3", "sqlite3 a.db 'drop table t'", kDb}, {"duckdb", "duckdb a.db 'drop table t'", kDb},
        {"sqlcmd", "sqlcmd -Q 'drop table t'", kDb}, {"cockroach", "cockroach sql -c 'drop table t'", kDb},
        {"mongosh", "mongosh --eval 'db.x.drop()'", kDb}, {"mongo", "mongo --eval 'db.x.drop()'", kDb},
        {"redis-cli", "redis-cli del k", kDb}, {"valkey-cli", "valkey-cli set k v", kDb},
        {"keydb-cli", "keydb-cli flushdb", kDb},
        {"osascript", "osascript x", kSystem}, {"kill", "kill 1", kSystem}, {"killall", "killall x", kSystem},
        {"pkill", "pkill x", kSystem}, {"taskkill", "taskkill /im x", kSystem},
        {"stop-process", "stop-process x", kSystem}, {"shutdown", "shutdown now", kSystem},
        {"reboot", "reboot", kSystem}, {"halt", "halt", kSystem}, {"poweroff", "poweroff", kSystem},
        {"setx", "setx A 1", kSystem}, {"set-executionpolicy", "set-executionpolicy x", kSystem},
        {"launchctl", "launchctl load x", kSystem}, {"systemctl", "systemctl stop x", kSystem},
        {"service", "service x stop", kSystem}, {"crontab", "crontab x", kSystem},
        {"defaults", "defaults write a b c", kSystem}, {"pmset", "pmset sleep 0", kSystem},
        {"scutil", "scutil --set x", kSystem}, {"tmutil", "tmutil disable", kSystem},
        {"csrutil", "csrutil disable", kSystem}, {"spctl", "spctl --master-disable", kSystem},
        {"sc", "sc stop x", kSystem}, {"schtasks", "schtasks /delete", kSystem}, {"reg", "reg add x", kSystem},
        {"networksetup", "networksetup -setdnsservers x", kSystem}, {"ifconfig", "ifconfig en0 down", kSystem},
        {"ip", "ip link set x down", kSystem}, {"route", "route add x", kSystem}, {"iptables", "iptables -F", kSystem},
        {"ip6tables", "ip6tables -F", kSystem}, {"nft", "nft flush ruleset", kSystem}, {"ufw", "ufw enable", kSystem},
        {"pfctl", "pfctl -d", kSystem}, {"firewall-cmd", "firewall-cmd --reload", kSystem},
        {"netsh", "netsh x", kSystem}, {"chown", "chown a b", kSystem}, {"chgrp", "chgrp a b", kSystem},
        {"chmod", "chmod -R 7 a", kSystem}, {"chflags", "chflags -R x a", kSystem}, {"icacls", "icacls a /S", kSystem},
        {"takeown", "takeown /S", kSystem}, {"attrib", "attrib -r a /S", kSystem}, {"xattr", "xattr -c a", kSystem},
        {"dd", "dd if=a", kSystem}, {"fdisk", "fdisk /dev/x", kSystem}, {"sfdisk", "sfdisk /dev/x", kSystem},
        {"parted", "parted /dev/x", kSystem}, {"gpt", "gpt x", kSystem}, {"mkfs", "mkfs /dev/x", kSystem},
        {"newfs_apfs", "newfs_apfs x", kSystem}, {"newfs_hfs", "newfs_hfs x", kSystem}, {"format", "format x", kSystem},
        {"diskpart", "diskpart", kSystem}, {"umount", "umount x", kSystem}, {"eject", "eject x", kSystem},
        {"mount", "mount a b", kSystem}, {"hdiutil", "hdiutil attach x", kSystem},
        {"diskutil", "diskutil eraseDisk x", kSystem}, {"passwd", "passwd", kSystem}, {"chpasswd", "chpasswd", kSystem},
        {"useradd", "useradd x", kSystem}, {"usermod", "usermod x", kSystem}, {"userdel", "userdel x", kSystem},
        {"groupadd", "groupadd x", kSystem}, {"groupdel", "groupdel x", kSystem},
        {"sysadminctl", "sysadminctl x", kSystem}, {"dscl", "dscl x", kSystem},
        {"dpkg", "dpkg -i x.deb", kInstall}, {"rpm", "rpm -i x.rpm", kInstall}, {"adduser", "adduser x", kSystem},
        {"deluser", "deluser x", kSystem}, {"addgroup", "addgroup x", kSystem}, {"delgroup", "delgroup x", kSystem},
        {"gpasswd", "gpasswd -a x y", kSystem}, {"chsh", "chsh -s /bin/zsh", kSystem}, {"visudo", "visudo", kSystem},
        {"chattr", "chattr +i a", kSystem}, {"setfacl", "setfacl -b a", kSystem}, {"setcap", "setcap x a", kSystem},
        {"wipefs", "wipefs -a /dev/x", kSystem}, {"mkswap", "mkswap /dev/x", kSystem},
        {"swapon", "swapon /dev/x", kSystem}, {"swapoff", "swapoff -a", kSystem},
        {"losetup", "losetup -d /dev/loop0", kSystem}, {"cryptsetup", "cryptsetup close x", kSystem},
        {"nmcli", "nmcli radio wifi off", kSystem}, {"resolvectl", "resolvectl flush-caches", kSystem},
        {"sysctl", "sysctl -w a=1", kSystem}, {"modprobe", "modprobe x", kSystem}, {"insmod", "insmod x", kSystem},
        {"rmmod", "rmmod x", kSystem}, {"hostnamectl", "hostnamectl set-hostname x", kSystem},
        {"timedatectl", "timedatectl set-ntp 1", kSystem}, {"localectl", "localectl set-locale x", kSystem},
        {"loginctl", "loginctl kill-user x", kSystem}, {"update-alternatives", "update-alternatives --auto x", kSystem},
        {"gsettings", "gsettings set a b c", kSystem}, {"dconf", "dconf reset /a", kSystem},
        {"journalctl", "journalctl --vacuum-size=1M", kSystem}, {"at", "at now", kSystem},
        {"security", "security find-generic-password", kSecrets}, {"gpg", "gpg --import k", kSecrets},
        {"gpg2", "gpg2 --delete-key k", kSecrets}, {"ssh-keygen", "ssh-keygen -R host", kSecrets},
        {"ssh-add", "ssh-add", kSecrets},
        {"kubectl", "kubectl delete pod x", kCluster}, {"oc", "oc apply -f x", kCluster},
        {"helm", "helm uninstall x", kCluster},
        {"terraform", "terraform apply", kInfra}, {"tofu", "tofu destroy", kInfra},
        {"terragrunt", "terragrunt apply", kInfra}, {"pulumi", "pulumi up", kInfra},
        {"vercel", "vercel", kCloud}, {"surge", "surge", kCloud}, {"now", "now", kCloud},
        {"aws", "aws s3 rm x", kCloud}, {"gcloud", "gcloud run deploy x", kCloud}, {"gsutil", "gsutil cp a b", kCloud},
        {"az", "az vm delete x", kCloud}, {"yc", "yc compute instance create", kCloud},
        {"doctl", "doctl compute droplet delete x", kCloud}, {"s3cmd", "s3cmd put a b", kCloud},
        {"rclone", "rclone sync a b", kCloud}, {"mc", "mc rm x", kCloud}, {"oci", "oci os object put", kCloud},
        {"hcloud", "hcloud server delete x", kCloud}, {"scw", "scw instance server stop x", kCloud},
        {"fly", "fly deploy", kCloud}, {"flyctl", "flyctl deploy", kCloud}, {"netlify", "netlify deploy", kCloud},
        {"heroku", "heroku restart", kCloud}, {"firebase", "firebase deploy", kCloud},
        {"wrangler", "wrangler publish", kCloud}, {"railway", "railway run x", kCloud},
        {"render", "render deploy", kCloud}, {"amplify", "amplify publish", kCloud},
        {"supabase", "supabase db push", kCloud}, {"eb", "eb deploy", kCloud},
        {"serverless", "serverless deploy", kCloud}, {"sls", "sls deploy", kCloud}, {"cdk", "cdk deploy", kCloud},
        {"sam", "sam deploy", kCloud}, {"ansible", "ansible all -m shell -a x", kCloud},
        {"ansible-playbook", "ansible-playbook site.yml", kCloud},
        {"rg", "rg --pre ./unpack x", kScripts}, {"sort", "sort -o /etc/b a", kWrite},
        {"shuf", "shuf -o /etc/b a", kWrite}, {"uniq", "uniq a /etc/b", kWrite}, {"man", "man -P ./view ls", kScripts},
        {"less", "less '+!./run' a", kScripts}, {"xxd", "xxd a /etc/b", kWrite}, {"iconv", "iconv -o /etc/b a", kWrite},
        {"openssl", "openssl rand -out /etc/b 8", kWrite}, {"zstd", "zstd -o /etc/b a", kWrite},
        {"pandoc", "pandoc -o /etc/b a.md", kWrite}, {"uudecode", "uudecode -o /etc/b a", kWrite},
        {"patch", "patch /etc/b a.diff", kWrite}, {"csplit", "csplit -f /etc/b a 1", kWrite},
        {"mktemp", "mktemp -p /etc", kWrite}, {"sdiff", "sdiff -o /etc/b a c", kWrite},
        {"diff3", "diff3 --diff-program=./d a b c", kScripts}, {"ctags", "ctags -f /etc/b a", kWrite},
        {"tree", "tree -o /etc/b", kWrite},
        {"gcc", "gcc -o /etc/b a.c", kWrite}, {"g++", "g++ -o /etc/b a.cpp", kWrite}, {"cc", "cc -o /etc/b a.c", kWrite},
        {"c++", "c++ -o /etc/b a.cpp", kWrite}, {"clang", "clang -o /etc/b a.c", kWrite},
        {"clang++", "clang++ -o /etc/b a.cpp", kWrite}, {"ld", "ld -o /etc/b a.o", kWrite},
        {"as", "as -o /etc/b a.s", kWrite}, {"rustc", "rustc -o /etc/b a.rs", kWrite},
        {"tsc", "tsc --outDir /etc/b", kWrite}, {"esbuild", "esbuild a.ts --outfile=/etc/b", kWrite},
        {"pytest", "pytest --junitxml=/etc/b", kWrite}, {"pg_dump", "pg_dump -f /etc/b db", kWrite},
        {"pg_dumpall", "pg_dumpall -f /etc/b", kWrite}, {"mysqldump", "mysqldump --result-file=/etc/b db", kWrite},
    };
    return rows;
}

// Runs the full path from shell text to category: analyze_command parses the line and collects
// reasons, and reason_category sorts the first of them. Further reasons are allowed and not looked
// at.
TEST(ClassifierCoverageTest, EveryNameFiresInItsCategory)
{
    for (const CoverageRow& row : coverage()) {
        SCOPED_TRACE(row.name + ": " + row.command);
        RealClassifier fixture;
        const std::vector<std::string> reasons = analyze_command(row.command, fixture.context);
        // This has to be an ASSERT, because front() on an empty vector is undefined behaviour. It
        // also leaves the test body, so after a row that gives no reason the later rows are not
        // checked in that run.
        ASSERT_FALSE(reasons.empty());
        // Comparing the category lets the wording of a reason change without touching the table,
        // as long as it still sorts to the same label. The full reason is printed on failure,
        // since the label alone does not show which rule fired.
        EXPECT_EQ(reason_category(reasons.front()), row.category) << reasons.front();
    }
}

// Keeps the table and the classifier in step. The first loop catches names that are repeated in
// the table or unknown to the classifier; the second catches names that the classifier lists twice
// or that have no row. Together they make the two sets equal and free of duplicates.
TEST(ClassifierCoverageTest, TheTableAndTheClassifierKnowTheSameNamesOnce)
{
    std::set<std::string> covered;
    for (const CoverageRow& row : coverage()) {
        EXPECT_TRUE(covered.insert(row.name).second) << "twice in the table: " << row.name;
        EXPECT_TRUE(is_classified_name(row.name)) << row.name;
    }
    // Holds views and not copies, so the text behind classified_names() must stay alive until the
    // loop ends. A failed insert means that the same name was listed a second time.
    std::set<std::string_view> known;
    for (std::string_view name : classified_names()) {
        EXPECT_TRUE(known.insert(name).second) << "two families: " << name;
        // The conversion is needed because a std::set<std::string> with the default comparison
        // cannot be searched by string_view.
        EXPECT_TRUE(covered.contains(std::string(name))) << "missing from the table: " << name;
    }
    // Accepted although the table has just "mkfs". If the full name were in classified_names(),
    // the loop above would report it as missing from the table, so it has to be recognised by its
    // "mkfs." beginning. This keeps the file system variants covered without a row for each.
    EXPECT_TRUE(is_classified_name("mkfs.ext4"));
    EXPECT_FALSE(is_classified_name("ls"));
    // The beginning alone is not enough: with nothing after the dot there is no file system named,
    // and the name must be refused.
    EXPECT_FALSE(is_classified_name("mkfs."));
}

// Every filled template maps to its category, also where the fill could look like another
// row's beginning.
TEST(ClassifierCoverageTest, FilledTemplatesKeepTheirCategory)
{
    // The pairs sit close to a neighbouring category. The same opening words lead to kSsh when
    // filled with ssh but to kNet when filled with gcloud, so the fill decides there. In "удаление
    // файлов (scp --delete)" it must not: the text stays a deletion even though it names a tool
    // whose own row is kSsh. These strings go directly to reason_category, so a change to a
    // template in the classifier has to be repeated here by hand.
    const std::map<std::string, std::string> reasons = {
        {"публикация пакетов (cargo publish)", kPublish},
        {"публикация и учётная запись (pnpm login)", kPublish},
        {"подключение к другому компьютеру (ssh)", kSsh},
        {"подключение к другому компьютеру (gcloud)", kNet},
        {"секреты облака (aws)", kSecrets},
        {"ключи SSH (ssh-add)", kSecrets},
        {"git lfs push", kHistory},
        {"gh api: изменение через API", kHosting},
        {"glab api: изменение через API", kHosting},
        {"установка программ (dpkg)", kInstall},
        {"смена прав доступа (setcap)", kSystem},
        {"работа с дисками (mkfs.ext4)", kSystem},
        {"удаление файлов (scp --delete)", kDelete},
        {"выполнение SQL из файла или потока", kDb},
        {"запуск скрипта из потока (… | python)", kScripts},
    };
    for (const auto& [reason, category] : reasons) {
        SCOPED_TRACE(reason);
        EXPECT_EQ(reason_category(reason), category);
    }
}

// Arbitrary argument lists for every name: no throw, no sanitizer report, at most one reason.
TEST(ClassifierCoverageTest, RandomArgumentsNeverThrow)
{
    // Mixes bare dashes, options without their value, values without their option, an empty
    // string, bytes that are not valid UTF-8 and a letter of two bytes. Neighbours can combine
    // into meaningful input, such as "-c" followed by "core.pager=!rm x", or leave an option last
    // with nothing after it. "-c" is listed twice and so is drawn twice as often as the others.
    const std::vector<std::string> pieces = {
        "-", "--", "-i", "-c", "-e", "-f", "-o", "-X", "-t", "-C", "-I", "-TT", "--to-command=rm x", "-c",
        "core.pager=!rm x", "alias.a=!x", "", "x", "/etc/x", "../x", "$X", "$(pwd)", "~", "host:x", "a=b", "a:=b",
        "\\! rm", ".shell rm", "push", "install", "set", "delete", "ssh", "SECRET", "\xff\xfe", "ё", "-pi", "czf",
        "--method=", "-Method", "--delete", "=", ":", "://", "mkfs.", "exec=rm x", "--checkpoint-action"};
    // The seed is fixed and the standard defines the output of mt19937 exactly. Taking remainders
    // instead of using a library distribution keeps the lists equal across standard libraries, so
    // a failure repeats as long as the pieces and the order of names stay the same.
    std::mt19937 random(1234);
    RealClassifier fixture;
    WorkCounter counter(1 << 20);
    for (std::string_view name : classified_names()) {
        for (int round = 0; round < 20; ++round) {
            std::vector<std::string> arguments;
            // The remainder gives 0 to 7 arguments, so the empty list is tried too. That case
            // matters for code that looks at the first argument or at the one after an option.
            const int count = static_cast<int>(random() % 8);
            for (int i = 0; i < count; ++i)
                arguments.push_back(pieces[random() % pieces.size()]);
            // Created anew for each argument list but shared by the three feeds below, while the
            // counter is the same one for the whole test.
            ShellScan scan(fixture.context, counter);
            for (auto kind : {StdinFeed::Kind::nothing, StdinFeed::Kind::piped, StdinFeed::Kind::text}) {
                // The text is present for all three kinds, so the kind alone tells the classifier
                // how to treat it. Its lines are an SQL statement, the shell escape of psql and
                // the shell command of sqlite3, which gives the database clients something to
                // parse beyond their arguments.
                StdinFeed feed{kind, "DROP x\n\\! rm y\n.shell rm z"};
                // The result is discarded because random arguments have no expected reason; what
                // counts is that the call returns. EXPECT lets the remaining combinations run
                // after a failure.
                EXPECT_NO_THROW((void)classify_command(name, arguments, feed, scan));
            }
        }
    }
}

}  // namespace
}  // namespace kavra::guard
