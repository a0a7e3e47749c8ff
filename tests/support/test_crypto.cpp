/*
 * Produces the backend's side of the encrypted switch with OpenSSL's EVP interface: the key length
 * picks AES-128, -192 or -256 in ECB mode, and the ciphertext is base64-encoded on one line by
 * EVP_EncodeBlock.
 */
#include "support/test_crypto.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace testsupport {

std::string aes_ecb_base64(const std::string& plaintext, const std::string& key)
{
    const EVP_CIPHER* cipher = EVP_aes_256_ecb();
    std::string k = key;
    if (key.size() == 16)
        cipher = EVP_aes_128_ecb();
    else if (key.size() == 24)
        cipher = EVP_aes_192_ecb();
    else if (key.size() != 32) {
        // Any other length, including empty, becomes its 32-byte SHA-256 digest, which suits the
        // AES-256 cipher left chosen above; a 10-character key, for example, is hashed and used as
        // a 256-bit key.
        unsigned char md[32];
        unsigned int n = 0;
        EVP_Digest(key.data(), key.size(), md, &n, EVP_sha256(), nullptr);
        k.assign(reinterpret_cast<char*>(md), n);
    }
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::vector<unsigned char> out(plaintext.size() + 32);
    int n = 0, tail = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(k.data()), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        throw std::runtime_error("aes_ecb_base64: encryption failed");
    return base64(std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n + tail)));
}

std::string base64(const std::string& bytes)
{
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes; 5 bytes need 8 characters and a 9-byte buffer.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

}  // namespace testsupport
