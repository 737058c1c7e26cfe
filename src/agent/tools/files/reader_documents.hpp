#pragma once

#include <memory>

#include "agent/runtime/agent_services.hpp"
#include "docs/extract_document_text.hpp"

namespace kavra {
class Runtime;
}

namespace kavra::agent {

// The documents service of the program: text through the document reader on the runtime's
// blocking pool. Writing and editing Office files keep their refusals for now. The runtime
// must outlive it.
std::shared_ptr<Documents> make_reader_documents(Runtime& runtime, docs::DocumentReading reading);

}  // namespace kavra::agent
