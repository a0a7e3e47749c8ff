// The backend's side of the encrypted verification switch, made in the
// test with OpenSSL: AES-ECB with PKCS#7 padding, then base64 on one line.
// The key chooses the cipher as the device does: 16, 24 or 32 characters
// are the AES-128/192/256 key, any other length is hashed with SHA-256.
#pragma once

#include <string>

namespace testsupport {

std::string aes_ecb_base64(const std::string& plaintext, const std::string& key);

// base64 of raw bytes on one line.
std::string base64(const std::string& bytes);

}  // namespace testsupport
