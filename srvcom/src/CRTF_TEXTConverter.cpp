/*
 * Pulls the plain text out of an RTF document by reading its top level twice, first for the code
 * page and then for text. Nested groups are dropped before either pass, so what they hold gives
 * nothing. The second pass collects pieces in texts_, where a paragraph mark can still judge the
 * paragraph before it, and they are joined at the end. Input that does not open and close as RTF
 * gives an empty string.
 */
#include "srvcom/CRTF_TEXTConverter.h"

#include <cstdint>

#include "wexutils/AnsiText.h"

namespace TorvikServer {
namespace WexSrvCom {
using WexUtils::codePageName;
using WexUtils::fromCodePage;
using WexUtils::isDoubleByteCodePage;

namespace {

bool endsWord(char16_t c) { return c == u' ' || c == u'{' || c == u'}' || c == u'\\' || c == u'\r'; }

bool startsWith(const std::u16string& text, const std::u16string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A-F and a-f count 10-15, any other character its code less that of "0".
int escapeDigit(char16_t c) {
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return static_cast<int>(c) - u'0';
}

// Leading decimal digits; none give 0.
int leadingDigits(const std::u16string& text) {
  int64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') break;
    value = value * 10 + (c - u'0');
    // Checked at each digit, so a long run cannot overflow value either.
    if (value > 1000000) return 0;  // no such code page
  }
  return static_cast<int>(value);
}

bool blankParagraphText(const std::u16string& t) {
  return t.empty() || t == u"\r" || t == u"\n" || t == u"\r\n" || t == u"b";
}

}  // namespace

std::u16string CRTF_TEXTConverter::ConvertRtf(const std::u16string& input) {
  std::u16string doc = input;
  while (!doc.empty() && doc.back() == u'\n') doc.pop_back();
  while (!doc.empty() && doc.back() == u'\r') doc.pop_back();
  // The shortest document that passes is {\rtf1}, with 7 characters.
  if (doc.size() < 7 || !startsWith(doc, u"{\\rtf1") || doc.back() != u'}') return {};
  Reset();
  const std::u16string content = SplitGroups(doc.substr(1, doc.size() - 2));
  // Has to come before BuildElements, which decodes each hex escape with the code page found here.
  ReadCodePage(content);
  BuildElements(content);
  return WriteText();
}

void CRTF_TEXTConverter::Reset() {
  codePage_ = u"1252";
  heldByte_ = -1;
  texts_.clear();
  paragraphOpen_ = false;
  paragraphStart_ = 0;
}

std::u16string CRTF_TEXTConverter::SplitGroups(const std::u16string& inner) {
  std::u16string top;
  int64_t depth = 0;
  for (char16_t c : inner) {
    if (c == u'{') ++depth;
    // Both braces count as inside the group: a{\b x}c leaves ac.
    if (depth < 1) top += c;
    if (c == u'}') --depth;
  }
  return top;
}

std::u16string CRTF_TEXTConverter::ReadControlWord(const std::u16string& content, std::size_t& pos) {
  std::size_t end = pos + 1;
  while (end < content.size() && !endsWord(content[end])) {
    ++end;
    // A hex escape needs no delimiter and ends after two digits: \'e9t gives 'e9 and leaves t.
    if (content[pos + 1] == u'\'' && end - pos - 1 == 3) break;
  }
  std::u16string word = content.substr(pos + 1, end - pos - 1);
  pos = end;
  // One blank belongs to the word as its delimiter and is not text.
  if (pos < content.size() && content[pos] == u' ') ++pos;
  return word;
}

void CRTF_TEXTConverter::ReadCodePage(const std::u16string& content) {
  for (std::size_t pos = 0; pos < content.size();) {
    if (content[pos] != u'\\') {
      ++pos;
      continue;
    }
    const std::u16string word = ReadControlWord(content, pos);
    if (startsWith(word, u"ansicpg")) codePage_ = word.substr(7);
  }
}

void CRTF_TEXTConverter::BuildElements(const std::u16string& content) {
  std::u16string run;
  for (std::size_t pos = 0; pos < content.size();) {
    if (content[pos] != u'\\') {
      run += content[pos++];
      continue;
    }
    if (!run.empty()) texts_.push_back(std::move(run));
    run.clear();
    HandleControlWord(ReadControlWord(content, pos));
  }
  if (!run.empty()) texts_.push_back(std::move(run));
}

void CRTF_TEXTConverter::HandleControlWord(const std::u16string& word) {
  if (word == u"par") {
    ParagraphMark();
    return;
  }
  if (word.empty() || word[0] != u'\'') return;
  // An escape cut short by the end of the text names no byte.
  if (word.size() < 3) return;
  // \'e9 gives 16 * 14 + 9 = 233; the mask keeps the result within a byte when escapeDigit lets
  // other characters through.
  const int byte = (16 * escapeDigit(word[1]) + escapeDigit(word[2])) & 0xFF;
  const std::string codePage = codePageName(leadingDigits(codePage_));
  if (!isDoubleByteCodePage(codePage)) {
    // A single-byte code page has one character per byte.
    texts_.push_back(fromCodePage(std::string(1, static_cast<char>(byte)), codePage));
    return;
  }
  if (heldByte_ < 0) {
    // The first byte of a pair waits for the next escape: \'82 and \'a0 in CP932 make one
    // character. The empty piece adds no text and counts as blank.
    heldByte_ = byte;
    texts_.emplace_back();
    return;
  }
  const std::string pair = {static_cast<char>(heldByte_), static_cast<char>(byte)};
  heldByte_ = -1;
  texts_.push_back(fromCodePage(pair, codePage));
}

void CRTF_TEXTConverter::ParagraphMark() {
  if (paragraphOpen_) {
    bool blank = true;
    for (std::size_t i = paragraphStart_; i < texts_.size() && blank; ++i)
      blank = blankParagraphText(texts_[i]);
    // Two marks with nothing between them get a filler, so the empty paragraph still shows. Pieces
    // before the first mark are not looked at.
    if (blank) texts_.push_back(u"&nbsp;");
  }
  paragraphOpen_ = true;
  // Taken after the filler is added, so that does not count toward the next paragraph.
  paragraphStart_ = texts_.size();
}

std::u16string CRTF_TEXTConverter::WriteText() const {
  std::u16string out;
  for (const auto& t : texts_) out += t;
  // Even a document without text gives the line break, unlike refused input.
  return out + u"\r\n";
}

}  // namespace WexSrvCom
}  // namespace TorvikServer
