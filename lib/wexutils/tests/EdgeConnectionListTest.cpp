/*
 * Tests Utils::ParseXml, which reads EdgeConnection elements from an XML file into a list and
 * prints a heading and the entries to standard output. Except for the last test, each one writes
 * small files into a temporary directory and goes through parse(), which returns the result, the
 * list and the captured printout together. The last test uses the TinyXML classes directly,
 * through the library's own namespace.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/TempDir.h"
#include "wexutils/TinyXml.h"
#include "wexutils/Utils.h"

namespace wu = TorvikServer::WexUtils;
using wu::EdgeConnectionInfo;
using wu::Utils;

namespace {

// Has to be defined before kHeading, which is built from it: globals in one source file are
// initialised from top to bottom.
const std::string kRule(39, '_');
const std::string kHeading = kRule + "\n\n" + "     contacted person information      \n\n";

// Takes the numbers as text so that tests can pass malformed ones. Nothing is escaped, so the
// arguments must not contain "<" or "&".
std::string peer(const std::string& type, const std::string& id, const std::string& ip,
                 const std::string& port, const std::string& num) {
  return "<EdgeConnection><ServerType>" + type + "</ServerType><ServerID>" + id +
         "</ServerID><IP>" + ip + "</IP><Port>" + port + "</Port><Num>" + num +
         "</Num></EdgeConnection>";
}

struct Parsed {
  bool ok = false;
  std::string out;
  std::vector<EdgeConnectionInfo> list;
};

// The list passed in is what it holds before parsing; it comes back in the result, so a test can
// see both old and new entries.
Parsed parse(const std::string& path, std::vector<EdgeConnectionInfo> list = {}) {
  Parsed p;
  p.list = std::move(list);
  // The capture encloses nothing but the ParseXml call, which keeps other test output out of the
  // comparison.
  testing::internal::CaptureStdout();
  p.ok = Utils::instance().ParseXml(path, p.list);
  p.out = testing::internal::GetCapturedStdout();
  return p;
}

void expectInfo(const EdgeConnectionInfo& e, const std::string& type, const std::string& id,
                const std::string& ip, int port, int num) {
  EXPECT_EQ(e.type, type);
  EXPECT_EQ(e.id, id);
  EXPECT_EQ(e.ip, ip);
  EXPECT_EQ(e.port, port);
  EXPECT_EQ(e.num, num);
}

}  // namespace

TEST(EdgeConnectionListTest, ReadsEntriesInFileOrderAndSkipsOtherNodes) {
  wextest::TempDir dir;
  const std::string path = dir.write(
      "edgeconnection.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Config>\n"
      "  <!-- peers of this server -->\n" +
          peer("4", "org-1", "127.0.0.1", "6663", "3") +
          "\n  <Other><ServerType>9</ServerType></Other>\n" +
          peer("5", "msg-1", "10.0.0.2", "66a", "x2") +
          "\n</Config>\n"
          "<Config>" + peer("6", "late", "h", "1", "1") + "</Config>\n");
  // TinyXML reads a second top-level element too; only the first is the root.
  const Parsed p = parse(path);
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.list.size(), 2u);
  expectInfo(p.list[0], "4", "org-1", "127.0.0.1", 6663, 3);
  // "66a" keeps its leading 66, while "x2" has no leading digit and gives 0.
  expectInfo(p.list[1], "5", "msg-1", "10.0.0.2", 66, 0);
}

TEST(EdgeConnectionListTest, PrintsHeadingAndEveryEntry) {
  wextest::TempDir dir;
  const std::string path =
      dir.write("e.xml", "<Root>" + peer("3", "st", "::1", "7000", "2") + "</Root>");
  const Parsed p = parse(path);
  ASSERT_TRUE(p.ok);
  // Each entry is printed as a rule, five labelled lines and a blank line, after a heading that
  // appears once.
  EXPECT_EQ(p.out, kHeading + kRule + "\ntype:3\nid:st\nip:::1\nport:7000\nnum:2\n\n");
}

TEST(EdgeConnectionListTest, FieldsAreTakenByPositionNotByName) {
  wextest::TempDir dir;
  // The first five child elements count in order, whatever their names. The comment and the loose
  // text between them take no position, the sixth element is ignored, and the blanks around 8080
  // do no harm.
  const std::string path = dir.write(
      "e.xml",
      "<R><EdgeConnection><a>7</a><!-- note --><b>push</b>text<c>1.2.3.4</c>"
      "<d> 8080 </d><e>4</e><f>ignored</f></EdgeConnection></R>");
  const Parsed p = parse(path);
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.list.size(), 1u);
  expectInfo(p.list[0], "7", "push", "1.2.3.4", 8080, 4);
}

TEST(EdgeConnectionListTest, NumbersTakeLeadingDigitsOnly) {
  struct Case {
    const char* text;
    int value;
  };
  // A minus sign is accepted, text without leading digits gives 0, and a number too large for int
  // stops at 2147483647.
  const Case cases[] = {{"6663", 6663}, {"66a", 66}, {"abc", 0}, {"", 0},
                        {"-5", -5},     {"99999999999", 2147483647}};
  for (const auto& c : cases) {
    wextest::TempDir dir;
    const std::string path = dir.write("e.xml", "<R>" + peer("4", "i", "h", c.text, c.text) + "</R>");
    const Parsed p = parse(path);
    ASSERT_TRUE(p.ok) << c.text;
    ASSERT_EQ(p.list.size(), 1u) << c.text;
    EXPECT_EQ(p.list[0].port, c.value) << c.text;
    EXPECT_EQ(p.list[0].num, c.value) << c.text;
  }
}

TEST(EdgeConnectionListTest, ElementWithoutTextGivesEmptyField) {
  wextest::TempDir dir;
  const std::string path = dir.write(
      "e.xml", "<R><EdgeConnection><t>4</t><i/><ip></ip><p/><n>1</n></EdgeConnection></R>");
  const Parsed p = parse(path);
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.list.size(), 1u);
  expectInfo(p.list[0], "4", "", "", 0, 1);
  // The port is printed as empty although the list holds 0, so the printout shows the text from
  // the file and not the parsed number.
  EXPECT_EQ(p.out, kHeading + kRule + "\ntype:4\nid:\nip:\nport:\nnum:1\n\n");
}

TEST(EdgeConnectionListTest, EntryWithFewerThanFiveFieldsIsSkipped) {
  wextest::TempDir dir;
  const std::string path = dir.write(
      "e.xml",
      "<R><EdgeConnection><t>4</t><i>short</i><ip>h</ip><p>1</p></EdgeConnection>" +
          peer("5", "full", "h", "2", "1") + "<EdgeConnection/></R>");
  const Parsed p = parse(path);
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.list.size(), 1u);
  EXPECT_EQ(p.list[0].id, "full");
  // The incomplete entries leave no trace in the printout either.
  EXPECT_EQ(p.out, kHeading + kRule + "\ntype:5\nid:full\nip:h\nport:2\nnum:1\n\n");
}

TEST(EdgeConnectionListTest, AppendsToWhatTheListHeld) {
  wextest::TempDir dir;
  const std::string path = dir.write("e.xml", "<R>" + peer("4", "new", "h", "1", "1") + "</R>");
  EdgeConnectionInfo old;
  old.id = "old";
  const Parsed p = parse(path, {old});
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.list.size(), 2u);
  EXPECT_EQ(p.list[0].id, "old");
  EXPECT_EQ(p.list[1].id, "new");
}

TEST(EdgeConnectionListTest, RootWithoutEntriesGivesTrueAndOnlyTheHeading) {
  wextest::TempDir dir;
  const Parsed p = parse(dir.write("e.xml", "<R><Other/></R>"));
  EXPECT_TRUE(p.ok);
  EXPECT_TRUE(p.list.empty());
  // The heading does not depend on there being any entries.
  EXPECT_EQ(p.out, kHeading);
}

TEST(EdgeConnectionListTest, MissingOrMalformedFileGivesFalseSilently) {
  wextest::TempDir dir;
  EdgeConnectionInfo old;
  old.id = "kept";
  // The closing tag is replaced by a second opening one. The entry inside is complete, yet it must
  // not reach the list, so an error anywhere in the document has to be noticed before entries are
  // added.
  const std::string malformed =
      dir.write("bad.xml", "<R>" + peer("4", "i", "h", "1", "1") + "<R>");  // never closed
  for (const std::string& path : {dir.file("absent.xml"), malformed, dir.write("empty.xml", "")}) {
    const Parsed p = parse(path, {old});
    EXPECT_FALSE(p.ok) << path;
    // Not even the heading may appear, so it can be printed only after the file has loaded.
    EXPECT_EQ(p.out, "") << path;
    ASSERT_EQ(p.list.size(), 1u) << path;
    EXPECT_EQ(p.list[0].id, "kept");
  }
}

TEST(EdgeConnectionListTest, TinyXmlClassesAreOfferedInTheLibraryNamespace) {
  wu::TiXmlDocument doc;
  doc.Parse("<R><EdgeConnection><t>4</t></EdgeConnection></R>", nullptr, wu::TIXML_ENCODING_UTF8);
  ASSERT_FALSE(doc.Error());
  const wu::TiXmlElement* root = doc.RootElement();
  ASSERT_NE(root, nullptr);
  wu::TiXmlPrinter printer;
  // Stream printing leaves out indentation and line breaks, so the output can equal the input
  // exactly.
  printer.SetStreamPrinting();
  doc.Accept(&printer);
  EXPECT_EQ(std::string(printer.CStr()), "<R><EdgeConnection><t>4</t></EdgeConnection></R>");
}
