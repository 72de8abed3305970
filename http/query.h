// Query strings: splitting at "&", decoding of keys and values ("+" is a
// blank, %XX a byte, bad escapes kept), and escaping of one query component.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using QueryArgs = std::vector<std::pair<std::string, std::string>>;

// Pairs in order; a pair whose decoded key and value are both empty is dropped.
QueryArgs parseQuery(std::string_view query);

// Decodes one key or value.
std::string decodeQueryPart(std::string_view part);

// Value of the first pair whose key is `key`; empty when there is none.
std::string_view queryValue(const QueryArgs& args, std::string_view key);

// Letters, digits and "-._~" stay, a blank becomes "+", every other byte %XX.
std::string queryEscape(std::string_view s);

}  // namespace http
