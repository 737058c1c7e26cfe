#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kavra::agent {

// The ids of the tool calls of one chat. A model server's call id is at best unique within one
// of its answers: some servers number the calls of every turn afresh ("call_0" each time), some
// send none at all. So each call is kept under an id that no other call of the chat has, the
// server's own whenever it is still free; the step rows, the questions and their answers, and
// the results sent back to the model all find their call by it. Thread-safe; one chat run and
// its sub-agents share one.
class CallIds {
public:
    // Notes the ids of the tool calls in `blocks` (server tool calls and the calls of
    // sub-agents kept in a result's "meta.steps" too) as taken.
    void note_blocks(const std::vector<Json>& blocks);

    // The id to keep the call under that the server named `server_id`: `server_id` itself when
    // it is not empty and not taken yet, else a new one made from it (`llm::fresh_tool_id`:
    // "call_0" → "call_0_2", "" → "call_2"). The id returned is taken from then on.
    std::string claim(std::string_view server_id);

private:
    void note_locked(const std::vector<Json>& blocks, int depth);

    std::mutex mutex_;
    std::set<std::string, std::less<>> taken_;
};

}  // namespace kavra::agent
