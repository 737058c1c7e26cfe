#pragma once

#include "core/output_decoder.hpp"

namespace kavra::agent::shell {

using kavra::decode_output_chunk;
using kavra::finish_output;
using kavra::OutputDecoder;

}  // namespace kavra::agent::shell
