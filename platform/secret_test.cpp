/*
 * Checks the secret forms from four sides: against a vector computed elsewhere, with fresh random
 * salts, with malformed texts, and through the configuration store. Only the last test needs a
 * simulated root, because the others never touch the store.
 */
#include "platform/secret.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/config_store.h"
#include "tests/support/sim_root.h"

namespace {

// Made by Python's hashlib.pbkdf2_hmac, not by the code under test.
constexpr const char* kVector = "$pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODw$jWrit9qQ1Mwmc9D2kgJhqlIUFMJ6tAawGW6OpcHKJuk";

TEST(Secret, FormMatchesAnIndependentPbkdf2) {
  unsigned char salt[16];
  // The salt bytes 0 to 15 are the ones encoded in kVector, so the output can be compared
  // character by character.
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<unsigned char>(i);
  char out[SECRET_FORM_SIZE];
  ASSERT_EQ(secret_make_salted("secret word", salt, out, sizeof out, 1000), static_cast<int>(std::strlen(kVector)));
  EXPECT_STREQ(out, kVector);
  EXPECT_EQ(secret_check("secret word", kVector), 1);
  EXPECT_EQ(secret_check("secret wore", kVector), 0);
  EXPECT_EQ(secret_check("", kVector), 0);
}

TEST(Secret, FreshFormsAreSaltedAndFitTheStore) {
  char a[SECRET_FORM_SIZE], b[SECRET_FORM_SIZE];
  const int n = secret_make("vomzt", a, sizeof a);
  ASSERT_GT(n, 0);
  EXPECT_LT(n, 100) << "the store takes values below 100 characters";
  ASSERT_GT(secret_make("vomzt", b, sizeof b), 0);
  EXPECT_STRNE(a, b) << "each form has a salt of its own";
  EXPECT_EQ(std::strstr(a, "vomzt"), nullptr);
  EXPECT_EQ(secret_check("vomzt", a), 1);
  EXPECT_EQ(secret_check("vomzt", b), 1);
  EXPECT_EQ(secret_check("VOMZT", a), 0);
  // A form at the default iterations takes 87 characters and a NUL, so 40 bytes must be refused.
  char small[40];
  EXPECT_EQ(secret_make("vomzt", small, sizeof small), -1);
  EXPECT_EQ(secret_make("vomzt", a, sizeof a, 10), -1) << "too few iterations";
  EXPECT_EQ(secret_make(nullptr, a, sizeof a), -1);
}

TEST(Secret, OnlyWellFormedFormsCount) {
  const std::string good = kVector;
  EXPECT_EQ(secret_is_form(good.c_str()), 1);
  // Nearly every entry differs from kVector in one place. A hash of 42 or 44 characters fails the
  // length check, 999 lies just under the minimum, and eight digits are refused before they are
  // read as a number. In the stray bits entry the salt ends in x, value 49 or 110001, where the
  // good w is 48 or 110000.
  const std::string bad[] = {
      "",
      "vomzt",
      "12345",  // the web's older checksum form is not this form
      good.substr(0, good.size() - 1),
      good + "A",
      "$pbkdf2-sha1$1000$AAECAwQFBgcICQoLDA0ODw$jWrit9qQ1Mwmc9D2kgJhqlIUFMJ6tAawGW6OpcHKJuk",
      "$pbkdf2-sha256$999$AAECAwQFBgcICQoLDA0ODw$jWrit9qQ1Mwmc9D2kgJhqlIUFMJ6tAawGW6OpcHKJuk",
      "$pbkdf2-sha256$99999999$AAECAwQFBgcICQoLDA0ODw$jWrit9qQ1Mwmc9D2kgJhqlIUFMJ6tAawGW6OpcHKJuk",
      "$pbkdf2-sha256$1x00$AAECAwQFBgcICQoLDA0ODw$jWrit9qQ1Mwmc9D2kgJhqlIUFMJ6tAawGW6OpcHKJuk",
      "$pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0OD*$jWrit9qQ1Mwmc9D2kgJhqlIUFMJ6tAawGW6OpcHKJuk",
      "$pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODx$jWrit9qQ1Mwmc9D2kgJhqlIUFMJ6tAawGW6OpcHKJuk",  // stray bits
      "$pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODw==$jWrit9qQ1Mwmc9D2kgJhqlIUFMJ6tAawGW6OpcHKJuk",
  };
  for (const auto& t : bad) {
    SCOPED_TRACE(t);
    EXPECT_EQ(secret_is_form(t.c_str()), 0);
    // The word is the right one for kVector, so a 0 here comes from the form being refused.
    EXPECT_EQ(secret_check("secret word", t.c_str()), 0);
  }
  EXPECT_EQ(secret_is_form(nullptr), 0);
}

TEST(Secret, SettingOrItsDefault) {
  tkrb::test::SimRoot root(tkrb::test::QuietOptions());
  ConfigParamInit();
  // Removed first, so that the next check really sees an absent key.
  ConfigDeleteParam("$TESTPW");
  EXPECT_EQ(secret_check_setting("$TESTPW", kVector, "secret word"), 1) << "absent: the default";
  ASSERT_EQ(ConfigSetParam("$TESTPW", "not a form"), CONFIG_OK);
  EXPECT_EQ(secret_check_setting("$TESTPW", kVector, "secret word"), 1) << "no form: the default";
  EXPECT_EQ(secret_check_setting("$TESTPW", kVector, "not a form"), 0) << "a clear text is never a password";
  char form[SECRET_FORM_SIZE];
  // From here the stored form has another word than kVector, so the two checks below show which of
  // them was used.
  ASSERT_GT(secret_make("other", form, sizeof form, 1000), 0);
  ASSERT_EQ(ConfigSetParam("$TESTPW", form), CONFIG_OK);
  EXPECT_EQ(secret_check_setting("$TESTPW", kVector, "other"), 1);
  EXPECT_EQ(secret_check_setting("$TESTPW", kVector, "secret word"), 0) << "a set form replaces the default";
  ConfigDeleteParam("$TESTPW");
}

}  // namespace
