/*
 * Keeps typed registry values in a text file of bracketed sections and name=value lines. Every
 * call on a ServiceRegistry parses the whole file into a Tree, so nothing is cached between calls.
 * Reads work on that copy without a lock, while edits go through editLocked, which loads, changes
 * and replaces the file under a lock file. The first Section of a Tree is the root, has an empty
 * name and must be there for the lookups to work. Section and value names compare without regard
 * to case.
 */
#include "common/ServiceRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/ServiceErrors.h"
#include "FileOps.h"
#include "NameCase.h"

namespace TorvikServer {
namespace WexService {

// Like the other factories, sets the type and the one field that type uses; the remaining fields
// keep their defaults.
RegistryValue RegistryValue::String(std::string value) {
  RegistryValue v;
  v.type = kString;
  v.text = std::move(value);
  return v;
}

RegistryValue RegistryValue::Dword(uint32_t value) {
  RegistryValue v;
  v.type = kDword;
  v.number = value;
  return v;
}

RegistryValue RegistryValue::MultiString(std::vector<std::string> value) {
  RegistryValue v;
  v.type = kMultiString;
  v.list = std::move(value);
  return v;
}

RegistryValue RegistryValue::Binary(std::string value) {
  RegistryValue v;
  v.type = kBinary;
  v.bytes = std::move(value);
  return v;
}

namespace {

using Entries = std::vector<std::pair<std::string, RegistryValue>>;

// Values keep their file order, and the name keeps the spelling it was written with. The root
// section has an empty name.
struct Section {
  std::string name;
  Entries values;
};

using Tree = std::vector<Section>;

// Bytes that would break the line form are written as %XX.
std::string encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so bytes from 0x80 up do not compare as negative and below 0x20. They pass through
  // unchanged, which leaves UTF-8 text readable in the file.
  for (unsigned char c : text) {
    // The percent sign is escaped too, or decode would take it for the start of an escape. "a=50%"
    // becomes "a%3D50%25".
    if (c < 0x20 || c == 0x7F || c == '%' || c == '=' || c == '[' || c == ']' || c == ',') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes encode and accepts lower-case hex digits as well. On false, out may hold the part decoded
// so far.
bool decode(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both hex digits must be present: "%4" has size 2, and 0 + 2 >= 2 fails it, while "%41" has
    // size 3 and passes.
    if (i + 2 >= text.size()) return false;
    const int hi = hexDigit(text[i + 1]);
    const int lo = hexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool sameName(const std::string& a, const std::string& b) { return upperName(a) == upperName(b); }

// The letter before the colon tells decodeValue the type, so the two switches must be changed
// together.
std::string encodeValue(const RegistryValue& v) {
  switch (v.type) {
    case RegistryValue::kString:
      return "s:" + encode(v.text);
    case RegistryValue::kExpandString:
      return "e:" + encode(v.text);
    case RegistryValue::kDword:
      return "d:" + std::to_string(v.number);
    case RegistryValue::kMultiString: {
      // Each entry is followed by a comma, so an empty list and a list of one
      // empty entry stay apart.
      std::string out = "m:";
      // The list {"a", "b,c"} becomes "m:a,b%2Cc,": commas inside an entry are escaped, so a bare
      // comma can only end one.
      for (const auto& item : v.list) out += encode(item) + ",";
      return out;
    }
    case RegistryValue::kBinary: {
      static const char* hex = "0123456789ABCDEF";
      std::string out = "b:";
      for (unsigned char c : v.bytes) {
        out += hex[c >> 4];
        out += hex[c & 0xF];
      }
      return out;
    }
    default:
      return "n:";
  }
}

// On false, v may be partly filled, so callers must drop it, as load does.
bool decodeValue(const std::string& text, RegistryValue& v) {
  if (text.size() < 2 || text[1] != ':') return false;
  const std::string body = text.substr(2);
  v = RegistryValue();
  switch (text[0]) {
    case 's':
      v.type = RegistryValue::kString;
      return decode(body, v.text);
    case 'e':
      v.type = RegistryValue::kExpandString;
      return decode(body, v.text);
    case 'd': {
      // The largest 32-bit value, 4294967295, has 10 digits. The length limit also keeps the
      // 64-bit sum below from overflowing.
      if (body.empty() || body.size() > 10) return false;
      uint64_t n = 0;
      for (char c : body) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      // Ten digits can still be too large: 4294967296 is refused here rather than wrapped to 0.
      if (n > 0xFFFFFFFFull) return false;
      v.type = RegistryValue::kDword;
      v.number = static_cast<uint32_t>(n);
      return true;
    }
    case 'm': {
      v.type = RegistryValue::kMultiString;
      std::size_t start = 0;
      while (start < body.size()) {
        const std::size_t comma = body.find(',', start);
        // Text after the last comma is an entry without its end mark, so the whole value is
        // refused.
        if (comma == std::string::npos) return false;
        std::string item;
        if (!decode(body.substr(start, comma - start), item)) return false;
        v.list.push_back(item);
        start = comma + 1;
      }
      return true;
    }
    case 'b': {
      // Each byte takes two digits, and the loop below reads them in pairs.
      if (body.size() % 2 != 0) return false;
      v.type = RegistryValue::kBinary;
      for (std::size_t i = 0; i < body.size(); i += 2) {
        const int hi = hexDigit(body[i]);
        const int lo = hexDigit(body[i + 1]);
        if (hi < 0 || lo < 0) return false;
        v.bytes += static_cast<char>(hi * 16 + lo);
      }
      return true;
    }
    case 'n':
      v.type = RegistryValue::kNone;
      return true;
    default:
      return false;
  }
}

// A missing file reads as an empty tree; lines that do not parse are skipped
// so one damaged value does not hide the others.
Tree load(const std::string& path, bool& exists) {
  Tree tree;
  // The root goes in first, even for a missing file, because findSection and the edits use
  // tree.front() without a check.
  tree.push_back(Section{});
  std::ifstream in(path, std::ios::binary);
  exists = static_cast<bool>(in);
  if (!in) return tree;
  std::string line;
  Section* current = &tree.front();
  while (std::getline(in, line)) {
    // The file is opened as binary, so a CRLF line end leaves its carriage return here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') continue;
      std::string name;
      if (!decode(line.substr(1, line.size() - 2), name)) continue;
      tree.push_back(Section{name, {}});
      // Taken again after each push_back, since growing the vector may move the sections and leave
      // the old pointer dangling.
      current = &tree.back();
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name;
    RegistryValue value;
    // Splitting at the first '=' is enough, because encode escapes that sign within names and
    // values.
    if (!decode(line.substr(0, eq), name) || !decodeValue(line.substr(eq + 1), value)) continue;
    // Duplicates are kept in file order; lookups then find the first one.
    current->values.emplace_back(name, value);
  }
  return tree;
}

// Called only under the lock file beside the path, so the folder exists.
bool store(const std::string& path, const Tree& tree, bool flush, uint32_t& error) {
  std::ostringstream out;
  for (const auto& section : tree) {
    // The root has no header. Its values come first in the file, where load assigns lines to the
    // root until a header appears.
    if (!section.name.empty()) out << "[" << encode(section.name) << "]\n";
    for (const auto& entry : section.values)
      out << encode(entry.first) << "=" << encodeValue(entry.second) << "\n";
  }
  return writeFileAtomic(path, out.str(), 0644, flush, error);
}

Section* findSection(Tree& tree, const std::string& name) {
  // The empty name selects the root, which always exists, so only a named section can give
  // nullptr. The pointer is valid until the tree gains or loses a section.
  if (name.empty()) return &tree.front();
  for (auto& s : tree)
    if (!s.name.empty() && sameName(s.name, name)) return &s;
  return nullptr;
}

Entries::iterator findValue(Entries& values, const std::string& name) {
  for (auto it = values.begin(); it != values.end(); ++it)
    if (sameName(it->first, name)) return it;
  return values.end();
}

void setValue(Section& section, const std::string& name, const RegistryValue& value) {
  // An existing value keeps its place and the spelling of its name; only the content changes.
  auto it = findValue(section.values, name);
  if (it == section.values.end())
    section.values.emplace_back(name, value);
  else
    it->second = value;
}

// Reads, edits and stores the file under its exclusive lock, so two writers
// do not lose one another's values. An edit that returns false (with the
// error set) leaves the file as it was.
template <typename Edit>
bool editLocked(const std::string& path, bool flush, uint32_t& error, Edit edit) {
  // A separate lock file is used because the store replaces the data file, and a lock on the
  // replaced file would not stop the next writer. It is held until this function returns, past the
  // store.
  FileLock lock(path + ".lock", true);
  if (!lock.held(error)) return false;
  bool exists = false;
  Tree tree = load(path, exists);
  if (!edit(tree)) return false;
  return store(path, tree, flush, error);
}

}  // namespace

ServiceRegistry::ServiceRegistry(std::string path) : path_(std::move(path)) {}

bool ServiceRegistry::readValue(const std::string& section, const std::string& name,
                                RegistryValue& out, uint32_t& error) const {
  // Writers replace the file by a rename, so a reader needs no lock.
  bool exists = false;
  Tree tree = load(path_, exists);
  const Section* s = findSection(tree, section);
  if (s) {
    for (const auto& entry : s->values) {
      if (sameName(entry.first, name)) {
        out = entry.second;
        error = kErrorSuccess;
        return true;
      }
    }
  }
  // A missing file, section or value gives the same error, and out is left untouched.
  error = kErrorFileNotFound;
  return false;
}

bool ServiceRegistry::readSection(const std::string& section,
                                  std::vector<std::pair<std::string, RegistryValue>>& out,
                                  uint32_t& error) const {
  // Writers replace the file by a rename, so a reader needs no lock.
  bool exists = false;
  Tree tree = load(path_, exists);
  const Section* s = findSection(tree, section);
  // A missing file still loads with an empty root, so the root needs the exists check. A named
  // section is simply not found then.
  if (!s || (!exists && section.empty())) {
    error = kErrorFileNotFound;
    return false;
  }
  out = s->values;
  error = kErrorSuccess;
  return true;
}

bool ServiceRegistry::hasSection(const std::string& section) const {
  // Writers replace the file by a rename, so a reader needs no lock.
  bool exists = false;
  Tree tree = load(path_, exists);
  // Without exists, the root would count as present even when there is no file.
  return exists && findSection(tree, section) != nullptr;
}

bool ServiceRegistry::writeValue(const std::string& section, const std::string& name,
                                 const RegistryValue& value, bool flush, uint32_t& error) {
  // The lock file lives beside the file, so its folder comes first.
  if (!makeFolders(parentFolder(path_), error)) return false;
  return editLocked(path_, flush, error, [&](Tree& tree) {
    Section* s = findSection(tree, section);
    if (!s) {
      // A section comes into being with its first value, at the end of the file.
      tree.push_back(Section{section, {}});
      s = &tree.back();
    }
    setValue(*s, name, value);
    return true;
  });
}

bool ServiceRegistry::writeRoot(const std::vector<std::pair<std::string, RegistryValue>>& values,
                                bool flush, uint32_t& error) {
  if (!makeFolders(parentFolder(path_), error)) return false;
  return editLocked(path_, flush, error, [&](Tree& tree) {
    // Values are merged into the root: names not listed keep their old values. All of them are
    // stored in one replacement, so a reader sees either none or all of the changes.
    for (const auto& v : values) setValue(tree.front(), v.first, v.second);
    return true;
  });
}

bool ServiceRegistry::deleteValue(const std::string& section, const std::string& name, bool flush,
                                  uint32_t& error) {
  return editLocked(path_, flush, error, [&](Tree& tree) {
    Section* s = findSection(tree, section);
    if (!s) {
      // The error is set here because editLocked passes a false from the edit straight on without
      // setting one.
      error = kErrorFileNotFound;
      return false;
    }
    auto it = findValue(s->values, name);
    if (it == s->values.end()) {
      error = kErrorFileNotFound;
      return false;
    }
    s->values.erase(it);
    return true;
  });
}

bool ServiceRegistry::deleteSection(const std::string& section, bool flush, uint32_t& error) {
  return editLocked(path_, flush, error, [&](Tree& tree) {
    if (section.empty()) {
      // The root is emptied but not erased, since the tree must keep its first section.
      tree.front().values.clear();
      return true;
    }
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      if (!it->name.empty() && sameName(it->name, section)) {
        // The erase invalidates the iterator, so the lambda returns at once. One matching section
        // is removed per call.
        tree.erase(it);
        return true;
      }
    }
    error = kErrorFileNotFound;
    return false;
  });
}

}  // namespace WexService
}  // namespace TorvikServer
