// Compile-time comparisons of texts, with which the build checks that a
// table written as a list of rows stays consistent with itself.
#ifndef QV_TABLE_CHECK_H
#define QV_TABLE_CHECK_H

// True when text spells the enumerator's name, letters compared without
// case.
constexpr bool spells_enumerator(const char *text, const char *enumerator) {
    for (; *text && *enumerator; text++, enumerator++) {
        char a = *text >= 'A' && *text <= 'Z' ? (char)(*text + 32) : *text;
        char b = *enumerator >= 'A' && *enumerator <= 'Z' ? (char)(*enumerator + 32) : *enumerator;
        if (a != b) return false;
    }
    return *text == *enumerator;
}

// strcmp(a, b) == 0, usable in constant expressions.
constexpr bool same_text(const char *a, const char *b) {
    for (; *a && *a == *b; a++, b++) {}
    return *a == *b;
}

#endif
