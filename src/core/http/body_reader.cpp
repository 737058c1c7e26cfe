/*
 * Drains an exchange batch by batch into one string until a failure or the end event arrives, the
 * two ways out of the loop.
 */
#include "core/http/body_reader.hpp"

#include <utility>
#include <variant>
#include <vector>

namespace kavra::http {

boost::asio::awaitable<WholeBody> read_rest(Exchange& body)
{
    WholeBody whole;
    for (;;) {
        std::vector<BodyEvent> batch = co_await body.next_batch();
        for (auto& event : batch) {
            if (auto* chunk = std::get_if<std::string>(&event)) {
                // Moving the first chunk spares a copy when the body comes in one piece.
                if (whole.text.empty())
                    whole.text = std::move(*chunk);
                else
                    whole.text += *chunk;
            } else if (auto* failure = std::get_if<Failure>(&event)) {
                whole.failure = std::move(*failure);
                co_return whole;
            } else if (std::holds_alternative<BodyEnd>(event)) {
                co_return whole;
            }
        }
    }
}

}  // namespace kavra::http
