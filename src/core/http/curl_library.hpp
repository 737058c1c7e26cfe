#pragma once

#include "core/result.hpp"

// libcurl is opened on the first network request, not when the program loads: with its TLS,
// SSH, LDAP, RTMP and Kerberos libraries it is a tenth of what the program would otherwise map
// before its first window. The functions of libcurl's API that the program calls are defined
// in curl_library.cpp and forward to the library once it is open, so the code that speaks
// HTTP calls libcurl as usual.
namespace kavra::http {

// Opens libcurl on the first call (thread-safe) and says whether it is there; the error is the
// loader's Russian text. While it is missing every forwarded function fails the way libcurl
// reports a failed set-up (a null handle, CURLE_FAILED_INIT and the like).
Result<void> curl_library();

}  // namespace kavra::http
