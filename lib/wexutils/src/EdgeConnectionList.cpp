// Reading edgeconnection.xml, the list of peer servers a server opens
// server-to-server links to.
#include "wexutils/TinyXml.h"
#include "wexutils/Utils.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>

namespace TorvikServer {
namespace WexUtils {
namespace {

constexpr int kFieldCount = 5;  // type, id, ip, port, num, taken by position
const char* const kLabels[kFieldCount] = {"type:", "id:", "ip:", "port:", "num:"};

// The leading decimal digits of the text, 0 when there are none; values past
// the 32-bit range are held at its ends.
int32_t leadingInt(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) return 0;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

bool Utils::ParseXml(const std::string& path, std::vector<EdgeConnectionInfo>& list) const {
  TiXmlDocument doc;
  if (!doc.LoadFile(path.c_str(), TIXML_DEFAULT_ENCODING)) return false;
  const TiXmlElement* root = doc.RootElement();
  if (!root) return false;

  const std::string rule(39, '_');
  std::cout << rule << "\n\n" << "     contacted person information      " << "\n\n";

  std::vector<EdgeConnectionInfo> found;
  int position = 0;
  for (const TiXmlElement* peer = root->FirstChildElement("EdgeConnection"); peer;
       peer = peer->NextSiblingElement("EdgeConnection")) {
    ++position;
    // Comments and text between the fields are not fields; the fields are
    // the first five child elements, whatever their names.
    std::string texts[kFieldCount];
    int count = 0;
    for (const TiXmlElement* field = peer->FirstChildElement(); field && count < kFieldCount;
         field = field->NextSiblingElement()) {
      const char* text = field->GetText();
      texts[count++] = text ? text : "";
    }
    if (count < kFieldCount) {
      // One broken entry costs only its own links, not the server's start.
      writeLog(WARN, "edge connection list %1%: EdgeConnection %2% has %3% of 5 fields, skipped",
               path, position, count);
      continue;
    }

    std::cout << rule << "\n";
    for (int i = 0; i < kFieldCount; ++i) std::cout << kLabels[i] << texts[i] << "\n";
    std::cout << "\n";

    EdgeConnectionInfo info;
    info.type = texts[0];
    info.id = texts[1];
    info.ip = texts[2];
    info.port = leadingInt(texts[3]);
    info.num = leadingInt(texts[4]);
    found.push_back(std::move(info));
  }
  std::cout.flush();

  list.insert(list.end(), found.begin(), found.end());
  return true;
}

}  // namespace WexUtils
}  // namespace TorvikServer
