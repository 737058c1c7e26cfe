#include "agent/tools/files/reader_documents.hpp"

#include <functional>

#include "core/runtime.hpp"
#include "docs/docx_writer.hpp"
#include "docs/edit/edit_office_document.hpp"
#include "docs/xlsx_writer.hpp"

namespace kavra::agent {

namespace {

class ReaderDocuments final : public Documents {
public:
    ReaderDocuments(Runtime& runtime, docs::DocumentReading reading)
        : runtime_(runtime)
        , reading_(std::move(reading))
    {
    }

    boost::asio::awaitable<Result<std::optional<std::string>>> extract_text(std::filesystem::path path,
                                                                           std::string bytes) override
    {
        // The frame outlives the job (see run_blocking), so the job borrows path and bytes.
        auto job = [&]() { return docs::extract_document_text(path, bytes, reading_); };
        co_return co_await run_blocking_result(runtime_, std::ref(job));
    }
    boost::asio::awaitable<Result<docs::EditedDocument>> edit_office(docs::OfficeEditRequest request) override
    {
        // The frame outlives the job (see run_blocking), so the job borrows the request.
        auto job = [&]() { return docs::edit_office_document(request, reading_); };
        co_return co_await run_blocking_result(runtime_, std::ref(job));
    }
    boost::asio::awaitable<Result<std::string>> build_office(std::string kind, std::string markdown) override
    {
        // The frame outlives the job (see run_blocking), so the job borrows the content.
        auto job = [&]() -> Result<std::string> {
            if (kind == "docx")
                return docs::markdown_to_docx(markdown);
            if (kind == "xlsx")
                return docs::tables_to_xlsx(markdown);
            return Error("документы вида «" + kind + "» не создаются");
        };
        co_return co_await run_blocking_result(runtime_, std::ref(job));
    }

private:
    Runtime& runtime_;
    docs::DocumentReading reading_;
};

}  // namespace

std::shared_ptr<Documents> make_reader_documents(Runtime& runtime, docs::DocumentReading reading)
{
    return std::make_shared<ReaderDocuments>(runtime, std::move(reading));
}

}  // namespace kavra::agent
