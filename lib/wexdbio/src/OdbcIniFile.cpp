/*
 * Treats a data source file as a list of text lines: looks section names up in it, or rebuilds the
 * whole text in memory with one more data source and swaps it in. Lookup and append both read
 * through readLines and sectionOf, so they agree on what opens a section. iniAddDataSource appends
 * without looking for a section of the same name, so a caller that wants no second one asks
 * iniHasSection first.
 */
#include "OdbcIniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace wexdbio {

namespace {

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The section a line opens, or empty.
std::string sectionOf(const std::string& line) {
  // Text after the first "]" is ignored: "  [ maria ] ; x" gives "maria". "[]" gives the same
  // empty result as a line that opens no section.
  const std::string t = trim(line);
  if (t.size() < 2 || t.front() != '[') return std::string();
  const auto end = t.find(']');
  if (end == std::string::npos) return std::string();
  return trim(t.substr(1, end - 1));
}

// A line break inside a value would start a new line of the file, which would then be read as a
// key or section of its own.
bool writable(const std::string& value) {
  return value.find_first_of("\r\n") == std::string::npos && value.find('\0') == std::string::npos;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

std::string odbcSystemIniDir() {
  const char* dir = std::getenv("ODBCSYSINI");
  // A variable that is set but empty counts as unset.
  return dir && *dir ? std::string(dir) : std::string("/etc");
}

bool iniHasSection(const std::string& path, const std::string& section) {
  for (const auto& line : readLines(path))
    if (sameName(sectionOf(line), section)) return true;
  return false;
}

bool iniAddDataSource(const std::string& path, const std::string& name, const IniKeys& keys,
                      const std::string& description) {
  // Everything is checked before the file is touched. A "]" would end the header early: "a]b"
  // would read back as section "a".
  if (!writable(name) || !writable(description) || name.find(']') != std::string::npos) return false;
  for (const auto& kv : keys)
    if (!writable(kv.first) || !writable(kv.second)) return false;

  std::vector<std::string> lines = readLines(path);
  // The listing entry goes right under an existing "[ODBC Data Sources]",
  // else into a new one.
  bool listed = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (sameName(sectionOf(lines[i]), "ODBC Data Sources")) {
      lines.insert(lines.begin() + static_cast<long>(i) + 1, name + " = " + description);
      listed = true;
      break;
    }
  }
  std::ostringstream text;
  for (const auto& line : lines) text << line << "\n";
  if (!listed) text << "\n[ODBC Data Sources]\n" << name << " = " << description << "\n";
  text << "\n[" << name << "]\n";
  for (const auto& kv : keys) text << kv.first << " = " << kv.second << "\n";

  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  struct stat st {};
  // The rename puts a new file in the old one's place, so the old permission bits are carried
  // over; a file that did not exist starts from 0644.
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const std::string content = text.str();
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  const bool closed = ::close(fd) == 0;
  // A short write counts as a failure, and the rename is reached only when both write and close
  // succeeded.
  if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace wexdbio
