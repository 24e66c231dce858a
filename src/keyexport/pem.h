// The full key in the standard forms, through OpenSSL.
#pragma once

#include <cstdio>

#include "keyexport/recover.h"

namespace keyexport {

// Writes the unencrypted PKCS#8 "PRIVATE KEY" to `secret` and the
// SubjectPublicKeyInfo "PUBLIC KEY" to `public_file`.  Throws
// std::runtime_error naming the file that could not be written.
void write_pem(const full_key& key, std::FILE* secret, const char* secret_name,
               std::FILE* public_file, const char* public_name);

}  // namespace keyexport
