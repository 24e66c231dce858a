// The two files a key pair is kept in, in the directory a tool runs in.
#pragma once

namespace keyfile {

// The tool named in the first line of every commit journal either tool
// writes: the bytes that journals on disk carry.
inline constexpr const char* journal_maker = "rsa-keygen";

inline constexpr const char* secret_key_file = "seckey.rsa";
inline constexpr const char* public_key_file = "pubkey.rsa";
// In the order they are committed; the first names the commit's journal.
inline constexpr const char* key_file_names[] = {secret_key_file, public_key_file};

}  // namespace keyfile
