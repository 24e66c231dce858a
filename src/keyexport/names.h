// The three files rsa-keyexport writes, in the directory it runs in.
#pragma once

namespace keyexport {

inline constexpr const char* secret_pem = "seckey.pem";
inline constexpr const char* public_pem = "pubkey.pem";
inline constexpr const char* openssh_public = "seckey.pem.pub";
// In the order they are committed; the first names the commit's journal.
inline constexpr const char* export_file_names[] = {secret_pem, public_pem, openssh_public};

}  // namespace keyexport
