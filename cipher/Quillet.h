// Quillet: the password cipher of Tolvane.
//
// Text is enciphered with single DES in ECB mode under an 8-byte key. Before enciphering, the
// text is framed as "%04d" of its length in bytes, the text bytes, and '*' up to the next
// multiple of 8 bytes; the cipher text is written as upper-case hexadecimal, two characters per
// byte, high nibble first. Deciphering reverses this and uses the length field, not the padding,
// to find where the text ends. Strings are 8-bit (GBK) bytes.
//
// Keys: the first 8 bytes of the key are used; a shorter key is filled with zero bytes.
//
// Limits and refusal: the plain text may be at most 1,988 bytes (framed and padded it must fit
// 1,992 bytes, whose hexadecimal form with a terminator fills the 4,000-byte work buffer); the
// hexadecimal text given to Decode/Decode1 may be at most 3,999 characters. Longer input is
// refused with an empty result: Encode/Decode set *result to "", Encode1/Decode1 still return 1
// and write an empty string. Nothing is ever written past a buffer.
//
// Deciphering reports no errors: only whole 16-character groups are read (a trailing partial
// group is ignored), lower-case hexadecimal is accepted, a character that is not a hex digit
// counts as nibble value 255 (high * 16 + low, kept to 8 bits), and a length field that is not
// a number (or is negative) gives an empty result.
//
// Threads: all transforms share one process-wide DES key register and nothing locks it. Do not
// run two calls of this library at the same time.
//
// Calling convention: Encode1 and Decode1 were callee-cleaned on the 32-bit platform the
// library came from. x86-64 Linux has a single calling convention, so here they are ordinary
// C functions.
#pragma once

#include <cstdint>
#include <string>

#if defined(QUILLET_BUILD)
#define QUILLET_API __attribute__((visibility("default")))
#else
#define QUILLET_API
#endif

extern "C" {

// Hexadecimal cipher text of the framed text under the first 8 bytes of key. The two strings
// stand for the platform's string objects and are owned by the callee once passed.
QUILLET_API void Encode(std::string key, std::string text, std::string* result);

// The plain text deciphered from hexadecimal cipher text (see the rules above).
QUILLET_API void Decode(std::string key, std::string hex, std::string* result);

// C-string forms of Encode and Decode; both always return 1. The result is copied into out with
// its terminator: out must hold 4,000 bytes for Encode1 and 2,000 bytes for Decode1. A null key
// or text counts as empty; a null out is left alone.
QUILLET_API int32_t Encode1(const char* key, const char* text, char* out);
QUILLET_API int32_t Decode1(const char* key, const char* hex, char* out);

// DES primitives (FIPS 46) around one process-wide key register of 32 words: the 16 subkeys in
// the cooked form, two words per round, each holding four 6-bit groups in the low bits of its
// bytes. deskey builds it from 8 key bytes (parity bits ignored) for mode 0 (encipher) or
// 1 (decipher); usekey loads it from 32 words; cpkey copies it out; des runs one 8-byte block
// through it (input and output may be the same buffer).
QUILLET_API void deskey(const unsigned char* key, int16_t mode);
QUILLET_API void usekey(const uint32_t* from);
QUILLET_API void cpkey(uint32_t* into);
QUILLET_API void des(const unsigned char* in, unsigned char* out);

// Hexadecimal digits: ConvToChar gives '0'-'9', 'A'-'F' for 0-15 and a space for anything else;
// ConvToNumber gives 0-15 for '0'-'9', 'A'-'F', 'a'-'f' and -1 for anything else.
QUILLET_API char ConvToChar(int n);
QUILLET_API int ConvToNumber(char c);

// Validators: a Gregorian date with 1900 <= year <= 9000, and a time of day with
// 0 <= hour <= 24 (24 accepted), 0 <= minute <= 59, 0 <= second <= 59.
QUILLET_API bool DateCheck(int year, int month, int day);
QUILLET_API bool TimeCheck(int hour, int minute, int second);

}  // extern "C"
