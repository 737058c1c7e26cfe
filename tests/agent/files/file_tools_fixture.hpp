#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/tools/file_ops.hpp"
#include "agent/tools/files/file_tool_context.hpp"
#include "agent/tools/files/reader_documents.hpp"
#include "agent/tools/local_files.hpp"
#include "agent/tools/read_stamps.hpp"
#include "core/runtime.hpp"
#include "support/temp_dir.hpp"

namespace kavra::agent::test_files {

// File operations that hand every call to `inner`; test doubles override what they change.
class ForwardingFiles : public FileOps {
public:
    explicit ForwardingFiles(std::shared_ptr<FileOps> inner)
        : inner_(std::move(inner))
    {
    }
    std::filesystem::path resolve(std::string_view text) const override { return inner_->resolve(text); }
    bool is_inside(const std::filesystem::path& path) const override { return inner_->is_inside(path); }
    bool is_local() const override { return inner_->is_local(); }
    const std::filesystem::path& root() const override { return inner_->root(); }
    boost::asio::awaitable<FileResult<FileStat>> stat(std::filesystem::path path) const override
    {
        return inner_->stat(std::move(path));
    }
    boost::asio::awaitable<FileResult<std::string>> read(std::filesystem::path path) const override
    {
        return inner_->read(std::move(path));
    }
    boost::asio::awaitable<Result<void>> write(std::filesystem::path path, std::string bytes) const override
    {
        return inner_->write(std::move(path), std::move(bytes));
    }

protected:
    std::shared_ptr<FileOps> inner_;
};

// The local file operations reported as a remote target, as a run on a remote host sees them.
class RemoteLookingFiles final : public ForwardingFiles {
public:
    using ForwardingFiles::ForwardingFiles;
    bool is_local() const override { return false; }
};

// A temporary project folder with the run's local file operations and a fresh stamp record.
class FileToolsTest : public ::testing::Test {
protected:
    FileToolsTest()
        : runtime_(Runtime::Threads{2, 2})
    {
        context_.files = std::make_shared<LocalFiles>(runtime_, project_.path());
        context_.stamps = std::make_shared<ReadStamps>();
        context_.attachments_dir = attachments_.path();
        context_.runtime = &runtime_;
        // The program's own documents service, with the test build's extractor program.
        docs::DocumentReading reading;
        reading.pdf.program = KAVRA_INVOKE_PATH;
        context_.documents = make_reader_documents(runtime_, reading);
    }

    // Runs a task on the runtime and waits for its value (boxed: a future needs a
    // default-constructible value, a Result is not).
    template<typename T>
    T run(boost::asio::awaitable<T> task)
    {
        auto boxed = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
            co_return std::optional<T>(co_await std::move(inner));
        };
        return std::move(*boost::asio::co_spawn(runtime_.executor(), boxed(std::move(task)), boost::asio::use_future).get());
    }

    std::filesystem::path path(const std::string& name) const { return project_.path() / name; }
    std::string shown(const std::string& name) const { return path(name).string(); }
    void put(const std::string& name, const std::string& bytes) const { kavra::test::write_file(path(name), bytes); }
    std::string get(const std::string& name) const { return kavra::test::read_file(path(name)); }
    // A FIFO that no one writes: a blocking open or read of it would wait for good.
    void put_fifo(const std::string& name) const { ASSERT_EQ(::mkfifo(path(name).c_str(), 0644), 0); }
    // A file of `size` zero bytes without writing them: a sparse file.
    void put_sparse(const std::string& name, std::uint64_t size) const
    {
        const int fd = ::open(path(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }

    Runtime runtime_;
    kavra::test::TempDir project_;
    kavra::test::TempDir attachments_;
    FileToolContext context_;
};

}  // namespace kavra::agent::test_files
