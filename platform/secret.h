// Passwords and other secret words are kept only in a salted one-way form,
// made and checked here for every user (console, remote maintenance, web):
//
//   $pbkdf2-sha256$ITERATIONS$SALT$HASH
//
// PBKDF2-HMAC-SHA256 of the word with a 16-byte random salt, 32 bytes of
// hash; salt and hash in base64 (A-Z a-z 0-9 + /) without padding. The form
// is 87 characters at the default iterations, below the configuration
// store's 100-character limit. Nothing here logs or keeps a word.
#pragma once

#include <cstddef>

inline constexpr const char* SECRET_FORM_PREFIX = "$pbkdf2-sha256$";
// The iterations a new form gets.
inline constexpr unsigned SECRET_ITERATIONS = 10000;
// Forms with iterations outside this range are not taken as forms.
inline constexpr unsigned SECRET_ITERATIONS_MIN = 1000;
inline constexpr unsigned SECRET_ITERATIONS_MAX = 1000000;
// Room for any form, its NUL included.
inline constexpr std::size_t SECRET_FORM_SIZE = 100;

// The form of word with a fresh salt into out: its length; -1 when an
// argument is missing, the iterations are out of range, out is too small
// or no random salt can be had.
int secret_make(const char* word, char* out, std::size_t size, unsigned iterations = SECRET_ITERATIONS);
// The form of word with the given 16-byte salt (tests, and defaults built
// into the program).
int secret_make_salted(const char* word, const unsigned char* salt, char* out, std::size_t size,
                       unsigned iterations = SECRET_ITERATIONS);
// 1 when text is a form as above, else 0.
int secret_is_form(const char* text);
// 1 when word is the word of form; 0 when not, or when form is no form.
// The hashes are compared in constant time.
int secret_check(const char* word, const char* form);
// Checks word against the form held under the configuration key, or
// against default_form when the key is absent or holds no form: 1 / 0.
int secret_check_setting(const char* key, const char* default_form, const char* word);
