// Whose key a place is: the pairs of places of one modulus that are one
// holder's and those that are clones, and the notes and findings made of
// them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyaudit/duplicates.h"

namespace {

using keyaudit::key_use;

keyaudit::public_key held(std::string path, std::string subject = "", bool certified = false,
                          std::size_t line = 1) {
  keyaudit::public_key k;
  k.path = std::move(path);
  k.line = line;
  k.n = 15;
  k.e = 3;
  k.subject = std::move(subject);
  k.certified = certified;
  return k;
}

TEST(OneHolder, PlacesOfOneModulusAreOneHoldersOrClonesByTheirNamesAndSubjects) {
  const struct {
    const char* what;
    keyaudit::public_key a, b;
    bool one;
  } rows[] = {
      {"a key beside its export", held("h/pubkey.rsa"), held("h/seckey.pem.pub", "me@h"), true},
      {"one stem", held("h/id_rsa"), held("h/id_rsa.pub", "me@h"), true},
      {"a certificate beside its key", held("h/key.pem"), held("h/cert.pem", "CN=h", true), true},
      {"host keys collected into one folder", held("keys/gw1.pub"), held("keys/gw2.pub"), false},
      {"collected, one comment each", held("k/gw1.pub", "root@gw1"), held("k/gw2.pub", "root@gw2"),
       false},
      {"one stem, two comments", held("h/id_rsa.pub", "a@h"), held("h/id_rsa", "b@h"), false},
      {"each host's own copy", held("gw1/ssh_host_rsa_key.pub", "root@image"),
       held("gw2/ssh_host_rsa_key.pub", "root@image"), false},
      {"a user's key copied into ~/.ssh", held("work/seckey.pem.pub", "me@laptop"),
       held(".ssh/id_rsa.pub", "me@laptop"), true},
      {"copied, no comment on one", held("work/pubkey.rsa"), held(".ssh/id_rsa.pub", "me@l"), true},
      {"copied under two comments", held("a/x.pub", "me@one"), held("b/y.pub", "you@two"), false},
      {"two certificates of one subject", held("a/c.pem", "CN=h", true),
       held("b/c.pem", "CN=h", true), true},
      {"two certificates of two subjects", held("a/c.pem", "CN=h", true),
       held("a/c.der", "CN=g", true), false},
      {"a subject and a comment", held("h/host.crt", "CN=h", true), held("h/host.pub", "root@h"),
       true},
      {"two lines of one file", held("keys", "", false, 1), held("keys", "", false, 2), false},
      {"two lines of one subject", held("keys", "me", false, 1), held("keys", "me", false, 2),
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(keyaudit::one_holder(row.a, row.b), row.one);
    EXPECT_EQ(keyaudit::one_holder(row.b, row.a), row.one);
  }
}

TEST(OneHolder, TrustedPlacesAreNeverHoldersAndARevokedKeyIsApart) {
  keyaudit::collection c;
  c.add_rsa("gw1/ssh_host_rsa_key.pub", 1, 15, 3);
  c.add_rsa("gw2/authorized_keys", 1, 15, 3, {key_use::authorized, "me"});
  c.add_rsa("laptop/known_hosts", 4, 15, 3, {key_use::known_host, "gw1"});
  c.add_rsa("laptop/known_hosts", 5, 15, 3, {key_use::known_host, "192.0.2.1"});
  c.add_rsa("laptop/known_hosts", 6, 35, 3, {key_use::revoked, "gw0"});
  const keyaudit::moduli m = keyaudit::distinct_moduli(c);
  EXPECT_TRUE(keyaudit::duplicate_findings(c, m).empty());
  const std::vector<keyaudit::note> notes = keyaudit::notes_of(c);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].what, keyaudit::note::kind::same_key);
  EXPECT_EQ(notes[0].places.size(), 4u);
  EXPECT_EQ(notes[1].what, keyaudit::note::kind::revoked);
  EXPECT_EQ(notes[1].places, std::vector<std::string>{"laptop/known_hosts:6"});

  // The revoked key in use: a finding naming its live place, no note.
  c.add_rsa("gw0/ssh_host_rsa_key.pub", 1, 35, 3);
  const std::vector<keyaudit::finding> found =
      keyaudit::duplicate_findings(c, keyaudit::distinct_moduli(c));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, keyaudit::finding_kind::revoked_in_use);
  EXPECT_EQ(found[0].keys, std::vector<std::size_t>{4});
  EXPECT_EQ(keyaudit::notes_of(c).size(), 1u);
}

}  // namespace
