/*
 * Checks the RTF converter by comparing whole outputs: a table of small documents, the choice of
 * the system code page, and a document nested very deeply. A document gives its top-level text and
 * a closing CR LF; input that is not taken for a document gives an empty string.
 */
#include "srvcom/CRTF_TEXTConverter.h"

#include <gtest/gtest.h>

#include "wexutils/Utils.h"

using TorvikServer::WexSrvCom::CRTF_TEXTConverter;

namespace {

// A new converter per call, so no code page or held byte passes from one case to the next.
std::u16string convert(const std::u16string& rtf) {
  CRTF_TEXTConverter converter;
  return converter.ConvertRtf(rtf);
}

TEST(CRTF_TEXTConverter, TheTopLevelTextOfADocument) {
  struct Case {
    const char* what;
    std::u16string rtf;
    std::u16string text;
  };
  // Each row reads as rule, input, expected text. Under code page 936 the bytes d6 d0 are one
  // character, U+4E2D, while under 1252 each byte is a character of its own; the rows on escapes
  // rest on that difference.
  const Case cases[] = {
      {"the blank after a control word is consumed", u"{\\rtf1 Hello}", u"Hello\r\n"},
      {"a second blank stays", u"{\\rtf1  Hello}", u" Hello\r\n"},
      {"one CR LF after the document", u"{\\rtf1 Hello}\r\n", u"Hello\r\n"},
      {"two CR LF after it: not a document", u"{\\rtf1 Hello}\r\n\r\n", u""},
      {"line feeds, then carriage returns, go", u"{\\rtf1 Hi}\r\r\n\n", u"Hi\r\n"},
      {"the shortest document", u"{\\rtf1}", u"\r\n"},
      {"not a document", u"Hello", u""},
      {"no closing brace", u"{\\rtf1 Hello", u""},
      {"another version", u"{\\rtf2 Hello}", u""},
      {"a nested group leaves no trace", u"{\\rtf1 {\\b Bold}}", u"\r\n"},
      {"nor do the font and colour tables",
       u"{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0\\green0\\blue0;}\\f0 Text}",
       u"Text\r\n"},
      {"formatting words join the text", u"{\\rtf1 Hel\\b lo\\b0 , \\fs24 world\\i0 !}",
       u"Hello, world!\r\n"},
      {"a first paragraph mark only opens", u"{\\rtf1 \\par Text}", u"Text\r\n"},
      {"a paragraph with text gets no &nbsp;", u"{\\rtf1 \\par Text\\par End}",
       u"TextEnd\r\n"},
      {"an empty paragraph after a line break", u"{\\rtf1 \\par\r\n\\par}", u"\r\n&nbsp;\r\n"},
      {"an empty paragraph", u"{\\rtf1 \\par\\par\\par}", u"&nbsp;&nbsp;\r\n"},
      {"a paragraph of the letter b counts as empty", u"{\\rtf1 \\par b\\par}", u"b&nbsp;\r\n"},
      {"a line feed does not end a control word", u"{\\rtf1 A\\par\nB C}", u"AC\r\n"},
      {"an escaped backslash is no text", u"{\\rtf1 a\\\\ b}", u"ab\r\n"},
      {"the second backslash starts a word", u"{\\rtf1 a\\\\b c}", u"ac\r\n"},
      {"an escaped brace counts as a brace", u"{\\rtf1 a\\{b\\} c}", u"ac\r\n"},
      {"an unbalanced closing brace stays in the text", u"{\\rtf1 a}b{c}d}", u"a}b{c}d\r\n"},
      {"Unicode escapes leave no trace", u"{\\rtf1 x\\u20013? y}", u"xy\r\n"},
      {"without ansicpg, code page 1252: one byte, one character", u"{\\rtf1 caf\\'e9!}",
       u"caf\u00E9!\r\n"},
      {"under 1252 each escape is a character", u"{\\rtf1\\ansicpg1252 \\'c0\\'e9}",
       u"\u00C0\u00E9\r\n"},
      {"code page 936: a pair is one character", u"{\\rtf1\\ansi\\ansicpg936 \\'d6\\'d0\\'ce\\'c4}",
       u"\u4E2D\u6587\r\n"},
      {"the last ansicpg counts", u"{\\rtf1\\ansicpg1252\\ansicpg936 \\'d6\\'d0}", u"\u4E2D\r\n"},
      {"a byte without its partner gives nothing", u"{\\rtf1\\ansicpg936 \\'d6}", u"\r\n"},
      {"the held byte waits across text and paragraphs",
       u"{\\rtf1\\ansicpg936 \\'d6 x\\par\\'d0}", u"x\u4E2D\r\n"},
      {"upper-case escape digits", u"{\\rtf1\\ansicpg936 \\'D6\\'D0}", u"\u4E2D\r\n"},
      {"an escape cut by the end", u"{\\rtf1 a\\'e}", u"a\r\n"},
  };
  // EXPECT goes on after a mismatch, and what names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(c.text, convert(c.rtf)) << c.what;
}

TEST(CRTF_TEXTConverter, CodePageZeroIsTheSystemsAnsiCodePage) {
  auto& utils = TorvikServer::WexUtils::Utils::instance();
  // Utils is shared by the whole process, so the code page is put back at the end; a failed EXPECT
  // does not leave the test early, so that line is still reached.
  const std::string before = utils.ansiCodePage();
  utils.setAnsiCodePage("CP936");
  EXPECT_EQ(u"\u4E2D\r\n", convert(u"{\\rtf1\\ansicpg0 \\'d6\\'d0}"));
  EXPECT_EQ(u"\u4E2D\r\n", convert(u"{\\rtf1\\ansicpg \\'d6\\'d0}")) << "no digits read as 0";
  utils.setAnsiCodePage("CP1252");
  EXPECT_EQ(u"\u00D6\u00D0\r\n", convert(u"{\\rtf1\\ansicpg0 \\'d6\\'d0}"));
  utils.setAnsiCodePage(before);
}

TEST(CRTF_TEXTConverter, DeepNestingIsCountedNotRecursed) {
  // Deep enough that one nested call per opening brace would be likely to exhaust the stack. The
  // word hidden lies inside the braces and must not appear.
  const std::size_t depth = 100000;
  const std::u16string rtf = u"{\\rtf1 a" + std::u16string(depth, u'{') + u"hidden" +
                             std::u16string(depth, u'}') + u"b}";
  EXPECT_EQ(u"ab\r\n", convert(rtf));
  // The converter serves another document afresh.
  CRTF_TEXTConverter converter;
  EXPECT_EQ(u"\u4E2D\r\n", converter.ConvertRtf(u"{\\rtf1\\ansicpg936 \\'d6\\'d0}"));
  // Without ansicpg the code page is 1252 again. Had 936 stayed from the document before, e9 would
  // be a first byte waiting for its partner and the letter would be missing.
  EXPECT_EQ(u"caf\u00E9\r\n", converter.ConvertRtf(u"{\\rtf1 caf\\'e9}"));
}

}  // namespace
