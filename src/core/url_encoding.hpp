#pragma once

#include <string>
#include <string_view>

namespace kavra {

// The byte sets that URL components percent-encode. Each set contains the one before it
// in the order listed here, except that the two query sets and the fragment set branch off
// the C0 control set separately.
enum class PercentEncodeSet {
    c0_control,       // C0 controls, DEL and every non-ASCII byte
    fragment,         // c0_control and space " < > `
    query,            // c0_control and space " # < >
    special_query,    // query and '
    path,             // query and ? ` { }
    userinfo,         // path and / : ; = @ [ \ ] ^ |
    component,        // userinfo and $ % & + ,
    form_urlencoded,  // component and ! ' ( ) ~ (everything but alphanumerics and * - . _)
};

bool in_percent_encode_set(unsigned char byte, PercentEncodeSet set);

// Appends `bytes` to `out`, writing each byte of the set as %XX with upper-case hex digits.
void append_percent_encoded(std::string& out, std::string_view bytes, PercentEncodeSet set);

// Replaces every well-formed %XX by its byte; a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view text);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);

// One name or value of an application/x-www-form-urlencoded body or query: UTF-8 (ill-formed
// sequences become U+FFFD first), space as "+", everything else outside alphanumerics and
// * - . _ percent-encoded.
std::string form_urlencode(std::string_view text);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD (maximal subparts, as a
// UTF-8 decoder with replacement does). Well-formed text comes back unchanged.
std::string to_well_formed_utf8(std::string_view text);

}  // namespace kavra
