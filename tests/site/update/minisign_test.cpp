/*
 * Checks verify_minisign against signatures that the installed minisign program makes on the spot,
 * and pins the exact error text for refusals. The suite setup fills one temporary folder with the
 * keys and the package; the helpers read from it, and the tests pass key and signature texts on as
 * Base64. The folder pointer is shared by the whole suite, and while it is null SetUp skips the
 * test, so the helpers can rely on it.
 */
#include "site/update/minisign.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "llm/base64.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace kavra::site::update {
namespace {

std::string signing_file_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Two key pairs made by Debian's minisign once for the suite, and a package signed by them.
class MinisignTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!test::have_program("minisign"))
            return;
        dir_ = new test::TempDir();
        for (const char* name : {"k", "other"}) {
            // -W makes a key without a password, so the run can't stop at a prompt.
            const auto made = test::run_program({"minisign", "-G", "-W", "-p", (*dir_ / (std::string(name) + ".pub")),
                                                 "-s", (*dir_ / (std::string(name) + ".key"))},
                                                dir_->path());
            ASSERT_EQ(made.status, 0) << made.output;
        }
        // The literal is split because a hex escape takes as many hex digits as follow: in one
        // piece, the E would join \x7f.
        test::write_file(*dir_ / "pkg", std::string(100'000, 'x') + "\x7f" "ELF");
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (!dir_)
            GTEST_SKIP() << "minisign is not installed";
    }

    static std::string key(const char* name = "k")
    {
        return llm::base64_encode(signing_file_text(*dir_ / (std::string(name) + ".pub")));
    }

    // Signs the package file with `extra` options; Base64 of the .minisig text.
    static std::string sign(std::vector<std::string> extra, const char* key_name = "k")
    {
        // -x names the same output file on each call, so a signature file lasts only until the
        // next one; its text is read back at once and returned unencoded.
        std::vector<std::string> args = {"minisign", "-S", "-s", *dir_ / (std::string(key_name) + ".key"), "-m",
                                         *dir_ / "pkg", "-x", *dir_ / "pkg.minisig"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto signed_ = test::run_program(args, dir_->path());
        EXPECT_EQ(signed_.status, 0) << signed_.output;
        return signing_file_text(*dir_ / "pkg.minisig");
    }

    static std::string package() { return signing_file_text(*dir_ / "pkg"); }

    static inline test::TempDir* dir_ = nullptr;
};

TEST_F(MinisignTest, VerifiesWhatMinisignSigned)
{
    struct Case {
        const char* name;
        std::string minisig;  // the .minisig text
        std::string package;
        std::string public_key;
        std::string error;  // empty: verified
    };
    std::string flipped = package();
    // Turns the x (0x78) at offset 500 into y (0x79); the length stays the same.
    flipped[500] ^= 1;
    const std::string prehashed = sign({"-t", "version:0.2.0"});
    std::string edited_comment = prehashed;
    // Both texts have 13 characters, so only the trusted comment changes. The package signature
    // still matches; minisign's second signature, which covers the comment, doesn't.
    edited_comment.replace(edited_comment.find("version:0.2.0"), 13, "version:0.3.0");
    // The version must be a whole word: version:0.2.0-rc.1 begins with the wanted text and is
    // still refused, while a tab or space around it is fine. The malformed key has a proper
    // comment line, but its key line of four characters is far too short.
    const std::vector<Case> cases = {
        {"prehashed (ED)", prehashed, package(), key(), ""},
        {"legacy (Ed)", sign({"-l", "-t", "version:0.2.0"}), package(), key(), ""},
        {"among other words", sign({"-t", "build 7\tversion:0.2.0 stable"}), package(), key(), ""},
        {"one byte flipped", prehashed, flipped, key(), "подпись обновления не сходится"},
        {"legacy, one byte flipped", sign({"-l", "-t", "version:0.2.0"}), flipped, key(),
         "подпись обновления не сходится"},
        {"another key", sign({"-t", "version:0.2.0"}, "other"), package(), key(),
         "обновление подписано другим ключом"},
        {"trusted comment edited", edited_comment, package(), key(), "подпись обновления не сходится"},
        {"cut short", prehashed.substr(0, prehashed.size() / 2), package(), key(), "подпись обновления не читается"},
        {"no version in the comment", sign({"-t", "version:0.2.0-rc.1"}), package(), key(),
         "подпись обновления не для версии 0.2.0"},
        {"the default comment", sign({}), package(), key(), "подпись обновления не для версии 0.2.0"},
        {"a malformed key", prehashed, package(), llm::base64_encode("untrusted comment: x\nRWQ=\n"),
         "подпись обновления не читается"},
        {"a key that is not Base64", prehashed, package(), "not base64!", "подпись обновления не читается"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto verified = verify_minisign(row.public_key, llm::base64_encode(row.minisig), row.package, "0.2.0");
        if (row.error.empty())
            EXPECT_TRUE(verified) << verified.error().message;
        else {
            // Stops the test at a wrongly accepted row, as there is no error to read then.
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error().message, row.error);
        }
    }
}

TEST_F(MinisignTest, KeyCommentLineIsFree)
{
    std::string pub = signing_file_text(*dir_ / "k.pub");
    // Replaces up to the newline, so the key line below stays as generated.
    pub.replace(0, pub.find('\n'), "untrusted comment: minisign public key 1A2B");
    EXPECT_TRUE(verify_minisign(llm::base64_encode(pub), llm::base64_encode(sign({"-t", "version:0.2.0"})), package(),
                                "0.2.0"));
}

}  // namespace
}  // namespace kavra::site::update
