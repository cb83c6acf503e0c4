#pragma once
// What the security layer takes from the rest of the channel library: the
// debug log and the in-memory credential encoding.
#include <cstdarg>

bool KnalSecLogEnabled(int level);
void KnalSecLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Encoded text of a credential (owned by the caller, released with
// KnalSecFreeText), or null for a null or empty text.
char* KnalSecEncode(const char* text);
// Decoded text, or null when it does not decode.
char* KnalSecDecode(const char* encoded);
// Overwrites the text with 0xFF and frees it; null is ignored.
void KnalSecFreeText(char* text);
char* KnalSecDup(const char* text);
