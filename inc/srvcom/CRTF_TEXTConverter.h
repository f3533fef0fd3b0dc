// The plain text of an RTF document's top level: byte escapes decoded in the
// document's code page, "&nbsp;" for each empty paragraph after the first,
// and a closing line break. Formatting, tables, Unicode escapes and every
// nested group leave no trace; input that is not an RTF document gives an
// empty text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace TorvikServer {
namespace WexSrvCom {

class CRTF_TEXTConverter {
 public:
  // Never fails; one converter serves one call at a time.
  std::u16string ConvertRtf(const std::u16string& input);

 private:
  void Reset();
  // The characters of the document's outer group that lie outside nested
  // groups. Nested groups are counted, not recursed into, so no depth of
  // nesting can exhaust the stack.
  static std::u16string SplitGroups(const std::u16string& inner);
  // The word after the backslash at pos; pos moves past it and one blank.
  static std::u16string ReadControlWord(const std::u16string& content, std::size_t& pos);
  void ReadCodePage(const std::u16string& content);
  void BuildElements(const std::u16string& content);
  void HandleControlWord(const std::u16string& word);
  void ParagraphMark();
  std::u16string WriteText() const;

  std::u16string codePage_;
  int heldByte_ = -1;  // the first byte of an unfinished escape pair
  std::vector<std::u16string> texts_;
  bool paragraphOpen_ = false;
  std::size_t paragraphStart_ = 0;  // index into texts_
};

}  // namespace WexSrvCom
}  // namespace TorvikServer
