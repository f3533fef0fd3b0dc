// The library's own AES-256-ECB and SM4-ECB against OpenSSL's EVP ciphers on
// the same data, through the calls the servers make (key set up per call).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "wexutils/Utils.h"

namespace {

using TorvikServer::WexUtils::Utils;

// Runs the same generated text through the library's ciphers and through evpEcb, in both
// directions and at the three lengths set by sizes. The encrypt benchmarks time the cipher call on
// plain text; the decrypt ones first make their ciphertext outside the loop, each with the
// implementation it then measures. All share this 32-byte key, the full length AES-256 needs.
// Throughput is counted in plain-text bytes, so the paired figures compare directly.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Repeats the alphabet, so byte 26 is 'a' again; the content depends on the length alone and is
// the same in every run.
std::string payload(size_t length) {
  std::string data(length, '\0');
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>('a' + i % 26);
  return data;
}

// Does one whole operation with a fresh context, so each call pays for allocation and key setup as
// well as the cipher. The input must be whole 16-byte blocks because padding is off.
void evpEcb(const EVP_CIPHER* type, const std::string& in, std::string& out, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Leaves room for one block beyond the input, then the last line trims to what was written: 208
  // bytes give a 224-byte buffer and end as 208. When the caller reuses the string, its capacity
  // stays and later passes need not allocate.
  out.resize(in.size() + 16);
  int n1 = 0;
  int n2 = 0;
  // EVP reads as many key bytes as the cipher takes: all 32 for AES-256, but only the first 16 for
  // SM4.
  EVP_CipherInit_ex(ctx, type, nullptr, reinterpret_cast<const unsigned char*>(kKey.data()),
                    nullptr, encrypt ? 1 : 0);
  // EVP pads by default, which would add a full block to input that is already whole blocks.
  // Turning it off keeps the output as long as the input, and both directions must agree on it.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n1,
                   reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // Writes behind the n1 bytes already produced; with whole blocks and no padding it adds nothing,
  // so n2 is 0.
  EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
}

// Sizes: a short frame, a typical body, a large file block. All are whole
// blocks so every contender enciphers exactly the same bytes.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(208)->Arg(4096)->Arg(1 << 20); }

void BM_Aes256Encrypt_Library(benchmark::State& state) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    Utils::instance().AES_ECB_EncryptString(data, kKey, 256, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Aes256Encrypt_Library)->Apply(sizes);

void BM_Aes256Encrypt_OpenSsl(benchmark::State& state) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    evpEcb(EVP_aes_256_ecb(), data, out, true);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Aes256Encrypt_OpenSsl)->Apply(sizes);

void BM_Aes256Decrypt_Library(benchmark::State& state) {
  std::string cipher;
  // Prepared once before the loop, so the encryption is not part of the decrypt time.
  Utils::instance().AES_ECB_EncryptString(payload(static_cast<size_t>(state.range(0))), kKey, 256,
                                          cipher);
  std::string out;
  for (auto _ : state) {
    // The length is passed as 32 bits, which the largest size here, 1 MiB, fits easily.
    Utils::instance().AES_ECB_DecryptMemory(cipher.data(), static_cast<uint32_t>(cipher.size()),
                                            kKey, 256, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Aes256Decrypt_Library)->Apply(sizes);

void BM_Aes256Decrypt_OpenSsl(benchmark::State& state) {
  std::string cipher;
  // With padding off the ciphertext is exactly range(0) bytes, so the count below is right for the
  // input as well as the output.
  evpEcb(EVP_aes_256_ecb(), payload(static_cast<size_t>(state.range(0))), cipher, true);
  std::string out;
  for (auto _ : state) {
    evpEcb(EVP_aes_256_ecb(), cipher, out, false);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Aes256Decrypt_OpenSsl)->Apply(sizes);

void BM_Sm4Encrypt_Library(benchmark::State& state) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    Utils::instance().SM4Encrypt(data, kKey, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sm4Encrypt_Library)->Apply(sizes);

void BM_Sm4Encrypt_OpenSsl(benchmark::State& state) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    evpEcb(EVP_sm4_ecb(), data, out, true);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sm4Encrypt_OpenSsl)->Apply(sizes);

void BM_Sm4Decrypt_Library(benchmark::State& state) {
  std::string cipher;
  // Encrypted by the library itself, so SM4Decrypt gets input in the form its own counterpart
  // writes.
  Utils::instance().SM4Encrypt(payload(static_cast<size_t>(state.range(0))), kKey, cipher);
  std::string out;
  for (auto _ : state) {
    Utils::instance().SM4Decrypt(cipher, kKey, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sm4Decrypt_Library)->Apply(sizes);

void BM_Sm4Decrypt_OpenSsl(benchmark::State& state) {
  std::string cipher;
  evpEcb(EVP_sm4_ecb(), payload(static_cast<size_t>(state.range(0))), cipher, true);
  std::string out;
  for (auto _ : state) {
    // The final false selects decryption; cipher, key and padding setting have to match the call
    // that made the ciphertext.
    evpEcb(EVP_sm4_ecb(), cipher, out, false);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sm4Decrypt_OpenSsl)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
