/*
 * Implements the list operations by taking items off the front of a string. PopItem and PopPair
 * shorten the list they are given, so the functions that merely search or count work on a copy.
 * Lists have no escaping, so an item that contains the delimiter is read back as several. The
 * number functions at the end work on plain text and keep no state.
 */
#include "CAtStringMgr.h"

#include <cstdio>
#include <cstdlib>

namespace TorvikServer {
namespace WexCom {

namespace {
constexpr const char* kSpace = " \t\r\n\v\f";
}  // namespace

std::string trimSpace(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kSpace);
  // For text that is all white space, substr would throw on npos.
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// An empty delimiter makes the whole list one item. An empty list means the end, so a trailing
// delimiter adds no item: "a;" yields just "a", while ";a" yields "" and then "a".
int CAtStringMgr::PopItem(std::string& list, std::string& item, const std::string& delimiter) {
  if (list.empty()) return 0;
  const std::size_t at = delimiter.empty() ? std::string::npos : list.find(delimiter);
  if (at == std::string::npos) {
    item.swap(list);
    list.clear();
    return 1;
  }
  item = list.substr(0, at);
  list.erase(0, at + delimiter.size());
  return 1;
}

// Names and values alternate with the same delimiter: "a;1;b;2" gives a and 1 and leaves "b;2". A
// last name with no delimiter after it returns 0 and stays in the list.
int CAtStringMgr::PopPair(std::string& list, std::string& name, std::string& value,
                          const std::string& delimiter) {
  if (list.empty() || delimiter.empty()) return 0;
  const std::size_t at = list.find(delimiter);
  if (at == std::string::npos) return 0;
  name = trimSpace(list.substr(0, at));
  std::string rest = list.substr(at + delimiter.size());
  const std::size_t next = rest.find(delimiter);
  if (next == std::string::npos) {
    value = trimSpace(rest);
    list.clear();
  } else {
    value = trimSpace(rest.substr(0, next));
    list = rest.substr(next + delimiter.size());
  }
  return 1;
}

int CAtStringMgr::CountItems(const std::string& list, const std::string& delimiter) {
  std::string copy = list, item;
  int n = 0;
  while (PopItem(copy, item, delimiter)) ++n;
  return n;
}

int CAtStringMgr::GetItem(const std::string& list, int index, std::string& item,
                          const std::string& delimiter) {
  item.clear();
  if (index < 0) return 0;
  std::string copy = list;
  // Index 2 takes three pops; each overwrites item, so the last one popped is the result.
  for (int i = 0; i <= index; ++i) {
    if (!PopItem(copy, item, delimiter)) {
      item.clear();
      return 0;
    }
  }
  return 1;
}

// Gives the zero-based index of the first match, the same numbering GetItem takes, or -1.
int CAtStringMgr::FindItem(const std::string& list, const std::string& item,
                           const std::string& delimiter) {
  std::string copy = list, current;
  for (int i = 0; PopItem(copy, current, delimiter); ++i)
    if (current == item) return i;
  return -1;
}

int CAtStringMgr::HasItem(const std::string& list, const std::string& item,
                          const std::string& delimiter) {
  return FindItem(list, item, delimiter) >= 0 ? 1 : 0;
}

void CAtStringMgr::AppendItem(std::string& list, const std::string& item,
                              const std::string& delimiter) {
  // An empty item added to an empty list leaves it empty, so a leading empty item is not kept.
  if (list.empty()) {
    list = item;
  } else {
    list += delimiter;
    list += item;
  }
}

// Removes the first match only. For "b" in "a;b;c", before holds "a" and rest "c" when the match
// is found, and they join as "a;c".
void CAtStringMgr::RemoveItem(std::string& list, const std::string& item,
                              const std::string& delimiter) {
  if (item.empty()) return;
  std::string rest = list, before, current;
  while (PopItem(rest, current, delimiter)) {
    if (current == item) {
      list = before.empty() ? rest : before + delimiter + rest;
      return;
    }
    AppendItem(before, current, delimiter);
  }
  list = before;
}

void CAtStringMgr::AppendPair(std::string& list, const std::string& name, const std::string& value,
                              const std::string& delimiter) {
  if (list.empty()) {
    list = name + delimiter + value;
  } else {
    list += delimiter + name + delimiter + value;
  }
}

// PopPair trims what it reads but the arguments are compared as given, so a name passed with outer
// blanks never matches.
int CAtStringMgr::HasPair(const std::string& list, const std::string& name,
                          const std::string& value, const std::string& delimiter) {
  std::string copy = list, n, v;
  while (PopPair(copy, n, v, delimiter))
    if ((name.empty() || n == name) && (value.empty() || v == value)) return 1;
  return 0;
}

// The first item with the name wins. Splitting at the first "=" keeps later ones in the value: "a
// = x=y" gives "x=y". A name that stands without "=" gives "", not the default.
std::string CAtStringMgr::GetAssignValue(const std::string& text, const std::string& name,
                                         const std::string& defaultValue) {
  std::string list = text, item;
  while (PopItem(list, item, ";")) {
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    const std::string n = trimSpace(eq == std::string::npos ? item : item.substr(0, eq));
    if (n == name) return eq == std::string::npos ? std::string() : trimSpace(item.substr(eq + 1));
  }
  return defaultValue;
}

std::string CAtStringMgr::Repeat(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

std::string CAtStringMgr::RepeatChar(char c, int n) {
  return n > 0 ? std::string(static_cast<std::size_t>(n), c) : std::string();
}

void CAtStringMgr::DropRight(std::string& text, int n) {
  if (n <= 0) return;
  const std::size_t drop = static_cast<std::size_t>(n);
  text.erase(drop >= text.size() ? 0 : text.size() - drop);
}

// Returns end even when nothing is removed. "abcde" with 1 and 3 becomes "ade"; an end past the
// text removes up to its last character.
int CAtStringMgr::DeleteRange(std::string& text, int start, int end) {
  if (end < 0) end = start;
  if (start >= 0 && end >= start && static_cast<std::size_t>(start) < text.size())
    text.erase(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  return end;
}

void CAtStringMgr::InsertText(std::string& text, const std::string& insert, int position) {
  if (position >= 0 && static_cast<std::size_t>(position) <= text.size())
    text.insert(static_cast<std::size_t>(position), insert);
}

void CAtStringMgr::RemoveText(std::string& text, const std::string& sub) {
  // An empty sub is found at 0 every time, so the loop would never finish.
  if (sub.empty()) return;
  // Searches again from the start because a removal can join a new occurrence: "aabb" without "ab"
  // becomes "ab", then "".
  for (std::size_t at = text.find(sub); at != std::string::npos; at = text.find(sub))
    text.erase(at, sub.size());
}

void CAtStringMgr::RemoveChar(std::string& text, char c) {
  std::string out;
  for (char x : text)
    if (x != c) out += x;
  text.swap(out);
}

int CAtStringMgr::IsChar(const std::string& text, char c) {
  return text.size() == 1 && text[0] == c ? 1 : 0;
}

std::string CAtStringMgr::FormatDouble(double number, int digits, bool gStyle) {
  char format[32];
  // The first pass builds the format itself, "%.2f" for 2 digits; the second applies it to the
  // number. Output longer than 511 characters is cut.
  std::snprintf(format, sizeof format, gStyle ? "%%.%dg" : "%%.%df", digits);
  char out[512];
  std::snprintf(out, sizeof out, format, number);
  return out;
}

std::string CAtStringMgr::FormatNumberText(const std::string& number, int digits, bool trim) {
  // atof reads text that is no number as 0, so "abc" with 2 digits gives "0.00", or "0" when
  // trimmed.
  std::string text = FormatDouble(std::atof(number.c_str()), digits, false);
  if (trim) TrimZeros(text);
  return text;
}

void CAtStringMgr::TrimZeros(std::string& text) {
  const std::size_t point = text.find('.');
  // Without a point the zeros count, and "100" would shrink to "1".
  if (point == std::string::npos || point == 0) return;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
}

// Passes only text that survives the round trip through int unchanged: "-5" does, while "007",
// "+5" and " 5" do not.
int CAtStringMgr::IsInteger(const std::string& text) {
  return std::to_string(std::atoi(text.c_str())) == text ? 1 : 0;
}

int CAtStringMgr::IsNumber(const std::string& text) {
  if (text.empty()) return 0;
  int points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (++points > 1) return 0;
    } else if (c == '-') {
      if (i != 0) return 0;
    } else if (c < '0' || c > '9') {
      return 0;
    }
  }
  // Accepted here because the next test refuses a leading zero without a point, as in "012"; "0.5"
  // passes it.
  if (text == "0") return 1;
  if (text[0] == '0' && points == 0) return 0;
  if (text.back() == '.') return 0;
  return 1;
}

}  // namespace WexCom
}  // namespace TorvikServer
