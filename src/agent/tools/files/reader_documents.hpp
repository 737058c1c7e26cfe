#pragma once

#include <memory>

#include "agent/runtime/agent_services.hpp"
#include "docs/extract_document_text.hpp"

namespace kavra {
class Runtime;
}

namespace kavra::agent {

// The documents service of the program: text through the document reader, and new Word and
// Excel documents through their writers, on the runtime's blocking pool. Editing Office files
// keeps its refusal for now. The runtime must outlive it.
std::shared_ptr<Documents> make_reader_documents(Runtime& runtime, docs::DocumentReading reading);

}  // namespace kavra::agent
