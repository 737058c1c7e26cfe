#pragma once

// Answers of the desktop shell's URI schemes and what their handlers read from a request.
// Private to the desktop layer; main thread only, as WebKit's scheme requests are.

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/app_address.hpp"

namespace kavra::platform::linux_shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Ends `request` with `stream` as the body; the request keeps its own reference to the stream.
void finish(WebKitURISchemeRequest* request, int status, const HeaderList& headers, GInputStream* stream, gint64 length);
void finish_bytes(WebKitURISchemeRequest* request, int status, HeaderList headers, const std::string& body);
// A plain-text refusal the app page may read.
void refuse(WebKitURISchemeRequest* request, int status, const std::string& text);
std::optional<std::string> header(WebKitURISchemeRequest* request, const char* name);
std::string read_body(WebKitURISchemeRequest* request);

}  // namespace kavra::platform::linux_shell
