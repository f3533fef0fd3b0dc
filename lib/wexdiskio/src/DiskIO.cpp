/*
 * Loads and saves INI, XML and JSON settings as Boost property trees, and passes plain text files
 * on to FileReadWrite. The XML and JSON trees are kept in this file: a load fills one, and the
 * lookups and saves that follow work on it, so the load has to come first. INI data lives in
 * IniParse instead.
 */
#include "wexdiskio/DiskIO.h"

#include <fstream>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "FileReadWrite.h"
#include "TreeFile.h"
#include "wexdiskio/IniParse.h"

namespace TorvikServer {
namespace WexDiskIO {

namespace pt = boost::property_tree;

namespace {

// Each thread has its own tree, so XML loaded in one thread is not found by haveNode or saved by
// saveXmlFile in another.
pt::ptree& xmlTree() {
  thread_local pt::ptree tree;
  return tree;
}

// One tree for the whole process, unlike the XML one: JSON loaded in one thread is what a save in
// another writes.
pt::ptree& jsonTree() {
  static pt::ptree tree;
  return tree;
}

}  // namespace

DiskIO& DiskIO::instance() {
  static DiskIO instance;
  return instance;
}

bool DiskIO::loadIniFile(const std::string& path) { return IniParse::instance().loadFile(path); }

void DiskIO::saveIniFile(const std::string& path) { IniParse::instance().saveFile(path.c_str()); }

bool DiskIO::loadXmlFile(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) return false;
  return loadTree(xmlTree(), [&](pt::ptree& tree) {
    // Comments are dropped on reading, so a later saveXmlFile cannot write them back. loadXmlData
    // keeps comments but trims whitespace, which this call leaves in the text.
    pt::read_xml(in, tree, pt::xml_parser::no_comments);
  });
}

bool DiskIO::loadXmlData(const std::string& text) {
  std::istringstream in(text);
  return loadTree(xmlTree(), [&](pt::ptree& tree) {
    pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);
  });
}

void DiskIO::saveXmlFile(const std::string& path) {
  saveTree(path, [](std::ostream& text) {
    pt::write_xml(text, xmlTree(), pt::xml_writer_make_settings<std::string>(' ', 4, "utf-8"));
  });
}

bool DiskIO::haveNode(const std::string& path) const {
  return static_cast<bool>(xmlTree().get_child_optional(path));
}

// Throws when the path is missing, so ask haveNode first, on the same thread. The result refers
// into that thread's tree and must not outlive it.
const pt::ptree& DiskIO::xmlNode(const std::string& path) const {
  return xmlTree().get_child(path);
}

bool DiskIO::loadJsonFile(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) return false;
  return loadTree(jsonTree(), [&](pt::ptree& tree) { pt::read_json(in, tree); });
}

void DiskIO::saveJsonFile(const std::string& path) {
  // The last argument asks for indented output. Boost writes each value as a string, so a 5 that
  // was read comes out as "5".
  saveTree(path, [](std::ostream& text) { pt::write_json(text, jsonTree(), true); });
}

std::string DiskIO::readFile(const std::string& path) { return FileReadWrite::instance().read(path); }

bool DiskIO::writeFile(const std::string& path, const std::string& text) {
  return FileReadWrite::instance().write(path, text);
}

bool DiskIO::writeAppendFile(const std::string& path, const std::string& text) {
  return FileReadWrite::instance().append(path, text);
}

}  // namespace WexDiskIO
}  // namespace TorvikServer
