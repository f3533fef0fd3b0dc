// Text rules of the push services' requests: JSON string contents, the
// form encoding of the Huawei requests, cutting UTF-8 text at a character
// boundary, and secrets masked out of what is logged.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace TorvikServer {
namespace VOStatusServer {

// The text as the contents of a JSON string (without the quotes): quotes,
// backslashes and control characters escaped; bytes that are not UTF-8
// replaced.
std::string jsonStringContents(const std::string& text);

// Every byte but ASCII letters, digits and "*", "-", ".", "_" as "%XX".
std::string formUrlEncode(const std::string& text);

// The length of the longest start of the text that ends on a UTF-8
// character boundary and whose JSON string contents take at most limit
// bytes.
std::size_t jsonPrefixFitting(const std::string& text, std::size_t limit);

// The text with the string value of every member of that name ("name" :
// "value") replaced by "***", also where the text as a whole is no JSON.
std::string maskJsonMember(std::string text, const std::string& name);

// The text with every occurrence of each non-empty secret replaced by "***".
std::string maskSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace VOStatusServer
}  // namespace TorvikServer
