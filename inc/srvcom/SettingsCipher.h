// The text transformations of the server-control object: a keyed password
// cipher of its own design (hex text out, the key given with every call),
// the deciphering of AES messages that carry their own key, and the MD5
// digest of a text's UTF-16 bytes.
//
// Neither cipher protects anything: the password cipher is an obfuscation
// with a 32-bit block and a key anyone holding the settings has, and an AES
// message carries its key in its first 16 bytes. They are kept bit for bit
// for the texts earlier set-ups wrote; nothing of the suite relies on them.
#pragma once

#include <string>

namespace TorvikServer {
namespace WexSrvCom {

// ---- the password cipher ------------------------------------------------------------

struct Subkeys {
  std::string s1, s2, s3, s4;
};

// The key repeated to eight characters, each written in lower-case hex
// without leading zeros, rotated left by one digit and cut in four.
Subkeys MakeSubkeys(const std::u16string& key);
// Sum modulo 16^n of two hex texts, n the length of a (b's missing digits
// count 0); lower-case.
std::string HexAdd(const std::string& a, const std::string& b);
// Digit-wise exclusive or over the length of a (b's missing digits count 0).
std::string HexXor(const std::string& a, const std::string& b);
void MixRound(std::string& l, std::string& r, const std::string& k1, const std::string& k2);
// The halves change places, each with its two bytes exchanged.
void SwapRotate(std::string& l, std::string& r);
// The block transform; applied twice with the same key it gives the text
// back, so it both enciphers and deciphers.
std::string CipherHexBlocks(const std::string& hexText, const std::u16string& key);
// The value of two hex digits (either case), 0-255.
int HexPairValue(char16_t high, char16_t low);

// The cipher text of a password: its characters (filled with "0" to a
// multiple of four) as two hex digits each, transformed, and followed by
// the password's length in at least two decimal digits.
std::u16string EncryptDbPassword(const std::u16string& password, const std::u16string& key);
// Replaces the text by the password and returns true; on failure leaves
// the text without its length (or its lower-cased hex part, or empty).
bool DecryptDbPassword(std::u16string& text, const std::u16string& key);

// ---- AES messages and the digest -------------------------------------------------------

// Each whole 16-byte block deciphered with AES-ECB under the key (cut or
// filled with zero bytes to bits/8), keeping its bytes before its first
// zero byte; a trailing partial block is ignored. -1 when the key or the
// input is empty, else the plain text's length.
int AesEcbDecryptText(const std::string& cipher, const std::string& keyText, int bits,
                      std::string& plain);
// One UTF-16 unit per UTF-8 sequence, continuation bytes taken as they are;
// beyond U+FFFF the low 16 bits; a sequence cut by the end ends the text.
std::u16string Utf8ToUtf16(const std::string& bytes);
// An AES message (as ANSI bytes): bytes 0-15 the AES-128 key, the rest
// Base64 of the cipher text. False for 17 bytes or fewer or bad Base64.
bool DecipherAesMessage(const std::string& message, std::u16string& text);
// The 32 lower-case hex digits of the MD5 of the text's UTF-16LE bytes.
std::u16string Utf16Md5(const std::u16string& text);

}  // namespace WexSrvCom
}  // namespace TorvikServer
