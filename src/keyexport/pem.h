// The full key in the standard forms, through OpenSSL, and as OpenSSH's
// public key line.
#pragma once

#include <cstdio>
#include <string>

#include "keyexport/recover.h"

namespace keyexport {

// Writes the unencrypted PKCS#8 "PRIVATE KEY" to `secret` and the
// SubjectPublicKeyInfo "PUBLIC KEY" to `public_file`.  Throws
// std::runtime_error naming the file that could not be written.
void write_pem(const full_key& key, std::FILE* secret, const char* secret_name,
               std::FILE* public_file, const char* public_name);

// The one line OpenSSH reads as the public half of the key, as
// "ssh-keygen -y" gives it: "ssh-rsa ", the base64 of RFC 4253's string
// "ssh-rsa", mpint e and mpint n, and a line feed; no comment.
std::string openssh_public_key(const full_key& key);

// Writes openssh_public_key(key) to `file`.  Throws std::runtime_error
// naming the file when it cannot.
void write_openssh_public(const full_key& key, std::FILE* file, const char* name);

}  // namespace keyexport
