// Static text operations on delimited lists ("a;b;c", items may be empty),
// name = value texts and number texts. Texts are 8-bit, in the ANSI code
// page; comparisons are exact unless a name says otherwise.
#pragma once

#include <string>

namespace TorvikServer {
namespace WexCom {

class CAtStringMgr {
 public:
  virtual ~CAtStringMgr() = default;

  // 0 for an empty list; else the text before the first delimiter (the
  // whole list without one) goes to item, the list keeps the rest; 1.
  static int PopItem(std::string& list, std::string& item, const std::string& delimiter);
  // 0 for an empty list or one without a delimiter; else name and value
  // (both trimmed of white space) come off the list; 1.
  static int PopPair(std::string& list, std::string& name, std::string& value,
                     const std::string& delimiter);
  static int CountItems(const std::string& list, const std::string& delimiter);
  // 1 and the item at the index; 0 and "" when the list runs out first.
  static int GetItem(const std::string& list, int index, std::string& item,
                     const std::string& delimiter);
  static int FindItem(const std::string& list, const std::string& item,
                      const std::string& delimiter);
  static int HasItem(const std::string& list, const std::string& item,
                     const std::string& delimiter);
  static void AppendItem(std::string& list, const std::string& item, const std::string& delimiter);
  static void RemoveItem(std::string& list, const std::string& item, const std::string& delimiter);
  static void AppendPair(std::string& list, const std::string& name, const std::string& value,
                         const std::string& delimiter);
  // An empty name or value matches any.
  static int HasPair(const std::string& list, const std::string& name, const std::string& value,
                     const std::string& delimiter);
  // The value of name in "a = 1; b = 2", or the default.
  static std::string GetAssignValue(const std::string& text, const std::string& name,
                                    const std::string& defaultValue);

  static std::string Repeat(const std::string& text, int n);
  static std::string RepeatChar(char c, int n);
  static void DropRight(std::string& text, int n);
  // A negative end is the start; removes [start, end) and returns end.
  static int DeleteRange(std::string& text, int start, int end);
  static void InsertText(std::string& text, const std::string& insert, int position);
  // Until no occurrence is left.
  static void RemoveText(std::string& text, const std::string& sub);
  static void RemoveChar(std::string& text, char c);
  static bool IsEqual(const std::string& a, const std::string& b) { return a == b; }
  static bool IsNotEqual(const std::string& a, const std::string& b) { return a != b; }
  static int IsChar(const std::string& text, char c);

  static std::string FormatDouble(double number, int digits, bool gStyle);
  static std::string FormatNumberText(const std::string& number, int digits, bool trim);
  // "1.500" -> "1.5", "2.000" -> "2", "12." -> "12"; texts without a "."
  // after their first character stay.
  static void TrimZeros(std::string& text);
  static int IsInteger(const std::string& text);
  static int IsNumber(const std::string& text);
};

// White space as the list operations trim it (blank, tab, CR, LF, VT, FF).
std::string trimSpace(const std::string& text);

}  // namespace WexCom
}  // namespace TorvikServer
