// Typed values in sections of one ini file: what the service kit kept in the
// registry (a service's parameters, event sources, the service records) is
// kept in such files in the service state folder.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace TorvikServer {
namespace WexService {

struct RegistryValue {
  // The registry's type numbers, so callers can compare with what they expect.
  enum Type : uint32_t {
    kNone = 0,
    kString = 1,
    kExpandString = 2,
    kBinary = 3,
    kDword = 4,
    kMultiString = 7,
  };

  Type type = kNone;
  std::string text;               // kString, kExpandString
  uint32_t number = 0;            // kDword
  std::vector<std::string> list;  // kMultiString
  std::string bytes;              // kBinary

  static RegistryValue String(std::string value);
  static RegistryValue Dword(uint32_t value);
  static RegistryValue MultiString(std::vector<std::string> value);
  static RegistryValue Binary(std::string value);
};

// Section and value names compare without regard to case, as registry keys
// do. Every change rewrites the file whole through a temporary file and a
// rename, under a lock shared with other processes, so a reader never sees
// half a file. The root section is the empty name.
class ServiceRegistry {
 public:
  explicit ServiceRegistry(std::string path);

  const std::string& path() const { return path_; }

  // kErrorFileNotFound when the value (or its section, or the file) is missing.
  bool readValue(const std::string& section, const std::string& name, RegistryValue& out,
                 uint32_t& error) const;
  bool writeValue(const std::string& section, const std::string& name,
                  const RegistryValue& value, bool flush, uint32_t& error);
  bool deleteValue(const std::string& section, const std::string& name, bool flush,
                   uint32_t& error);
  bool deleteSection(const std::string& section, bool flush, uint32_t& error);
  bool hasSection(const std::string& section) const;

  // Writes several root values at once (one rewrite, one lock).
  bool writeRoot(const std::vector<std::pair<std::string, RegistryValue>>& values, bool flush,
                 uint32_t& error);
  // Every value of a section in file order; false with kErrorFileNotFound
  // when the section is missing.
  bool readSection(const std::string& section,
                   std::vector<std::pair<std::string, RegistryValue>>& out, uint32_t& error) const;

 private:
  std::string path_;
};

}  // namespace WexService
}  // namespace TorvikServer
