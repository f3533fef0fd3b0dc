// AES-ECB and SM4-ECB over byte strings and the settings text cipher.
// There is no IV, no chaining and no stored length: a last partial block is
// filled with zero bytes, so deciphering cannot tell filling from data.

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "Aes.h"
#include "Sm4.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexUtils {

namespace {

constexpr size_t kBlock = 16;

// The key text cut or extended with zero bytes to the key length; empty for
// a key length the cipher does not have.
std::string prepareAesKey(const std::string& key, int keyBits) {
  if (keyBits != 128 && keyBits != 192 && keyBits != 256) return {};
  std::string prepared = key;
  prepared.resize(static_cast<size_t>(keyBits / 8), '\0');
  return prepared;
}

std::string prepareSm4Key(const std::string& key) {
  std::string prepared = key;
  prepared.resize(Sm4::kKeySize, '\0');
  return prepared;
}

const uint8_t* bytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

uint8_t* bytes(std::string& text) { return reinterpret_cast<uint8_t*>(&text[0]); }

// Wipes a prepared key before its storage is released.
void wipe(std::string& secret) {
  volatile char* p = secret.empty() ? nullptr : &secret[0];
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
}

}  // namespace

int Utils::AES_ECB_EncryptString(const std::string& plain, const std::string& key, int keyBits,
                                 std::string& out) const {
  if (plain.size() > INT_MAX) return -1;
  return AES_ECB_EncryptMemory(plain.data(), static_cast<uint32_t>(plain.size()), key, keyBits,
                               out);
}

int Utils::AES_ECB_EncryptMemory(const void* data, uint32_t length, const std::string& key,
                                 int keyBits, std::string& out) const {
  std::string prepared = prepareAesKey(key, keyBits);
  // The result is the input length as an int; a length it cannot hold would
  // read as a failure code or a negative size, so it is refused outright.
  if (prepared.empty() || data == nullptr || length == 0 || length > INT_MAX) return -1;

  Aes aes;
  aes.setEncryptKey(bytes(prepared), prepared.size());
  wipe(prepared);

  const uint8_t* input = static_cast<const uint8_t*>(data);
  const size_t whole = length / kBlock;
  const size_t rest = length % kBlock;
  // Built aside and moved in, so data may point into out itself.
  std::string cipher(whole * kBlock + (rest != 0 ? kBlock : 0), '\0');
  uint8_t* output = bytes(cipher);
  for (size_t i = 0; i < whole; ++i) aes.encryptBlock(input + i * kBlock, output + i * kBlock);
  if (rest != 0) {
    uint8_t last[kBlock] = {};
    std::memcpy(last, input + whole * kBlock, rest);
    aes.encryptBlock(last, output + whole * kBlock);
  }
  out = std::move(cipher);
  return static_cast<int>(length);
}

int Utils::AES_ECB_DecryptString(const std::string& cipher, const std::string& key, int keyBits,
                                 std::string& out) const {
  std::string prepared = prepareAesKey(key, keyBits);
  if (prepared.empty() || cipher.empty()) return -1;

  Aes aes;
  aes.setDecryptKey(bytes(prepared), prepared.size());
  wipe(prepared);

  // A trailing partial block cannot be deciphered and is ignored. The plain
  // text is built aside so that cipher and out may be the same string.
  const size_t whole = cipher.size() / kBlock;
  std::string plain;
  plain.reserve(whole * kBlock);
  uint8_t block[kBlock + 1] = {};
  for (size_t i = 0; i < whole; ++i) {
    aes.decryptBlock(bytes(cipher) + i * kBlock, block);
    if (i + 1 < whole) {
      plain.append(reinterpret_cast<const char*>(block), kBlock);
    } else {
      // The last block ends at its first zero byte: that strips the zero
      // filling, and also cuts data zeros there. Callers that need exact
      // bytes use the memory form and their own lengths.
      plain.append(reinterpret_cast<const char*>(block),
                   strnlen(reinterpret_cast<const char*>(block), kBlock));
    }
  }
  std::memset(block, 0, sizeof(block));
  out.reserve(out.size() + plain.size());
  out.append(plain);
  return out.size() > INT_MAX ? -1 : static_cast<int>(out.size());
}

int Utils::AES_ECB_DecryptMemory(const void* data, uint32_t length, const std::string& key,
                                 int keyBits, std::string& out) const {
  std::string prepared = prepareAesKey(key, keyBits);
  if (prepared.empty() || data == nullptr || length == 0 || length > INT_MAX) return -1;

  Aes aes;
  aes.setDecryptKey(bytes(prepared), prepared.size());
  wipe(prepared);

  const uint8_t* input = static_cast<const uint8_t*>(data);
  const size_t whole = length / kBlock;
  // out becomes exactly length bytes. The positions of a trailing partial
  // block are not deciphered and keep what out held there (zero bytes where
  // out was shorter). Built aside so data may point into out.
  std::string plain(length, '\0');
  const size_t tail = whole * kBlock;
  if (out.size() > tail) {
    std::memcpy(&plain[tail], out.data() + tail, std::min<size_t>(out.size(), length) - tail);
  }
  uint8_t* output = bytes(plain);
  for (size_t i = 0; i < whole; ++i) aes.decryptBlock(input + i * kBlock, output + i * kBlock);
  out = std::move(plain);
  return static_cast<int>(length);
}

void Utils::SM4Encrypt(const std::string& plain, const std::string& key, std::string& out) const {
  std::string prepared = prepareSm4Key(key);
  Sm4 sm4;
  sm4.setEncryptKey(bytes(prepared));
  wipe(prepared);

  std::string cipher = plain;
  if (cipher.size() % kBlock != 0) cipher.resize((cipher.size() / kBlock + 1) * kBlock, '\0');
  for (size_t i = 0; i < cipher.size(); i += kBlock) {
    sm4.cryptBlock(bytes(cipher) + i, bytes(cipher) + i);
  }
  out = std::move(cipher);
}

void Utils::SM4Decrypt(const std::string& cipher, const std::string& key, std::string& out) const {
  std::string prepared = prepareSm4Key(key);
  Sm4 sm4;
  sm4.setDecryptKey(bytes(prepared));
  wipe(prepared);

  // The output is as long as the input and keeps the zero filling; the frame
  // carries its own lengths. A trailing partial block cannot be deciphered:
  // its positions are left as zero bytes rather than passing cipher bytes
  // through as if they were plain text.
  std::string plain(cipher.size(), '\0');
  const size_t whole = cipher.size() / kBlock;
  for (size_t i = 0; i < whole; ++i) {
    sm4.cryptBlock(bytes(cipher) + i * kBlock, bytes(plain) + i * kBlock);
  }
  out = std::move(plain);
}

void Utils::encrypt(std::string& text, const char* key) const {
  std::string cipher;
  // An empty text has no cipher text and stays empty.
  if (AES_ECB_EncryptString(text, key != nullptr ? std::string(key) : std::string(), 256,
                            cipher) < 0 ||
      cipher.size() > INT32_MAX) {
    return;
  }
  text = base64Encode(bytes(cipher), static_cast<int32_t>(cipher.size()), false);
}

bool Utils::decrypt(std::string& text, const char* key) const {
  std::string cipher;
  if (!base64Decode(text, cipher) || cipher.empty()) return false;
  std::string plain;
  if (AES_ECB_DecryptString(cipher, key != nullptr ? std::string(key) : std::string(), 256,
                            plain) <= 0) {
    return false;
  }
  text = std::move(plain);
  return true;
}

}  // namespace WexUtils
}  // namespace TorvikServer
